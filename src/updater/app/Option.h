// The user's choices (updater.option.xml): two flags and the download cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// A choice the window changes on its thread while the run reads it on its own.
template <typename T> class COptionValue {
public:
    COptionValue(T value = 0) : m_value(value) {}
    COptionValue(const COptionValue& other) : m_value(other.m_value.load()) {}
    COptionValue& operator=(const COptionValue& other) {
        m_value = other.m_value.load();
        return *this;
    }
    COptionValue& operator=(T value) {
        m_value = value;
        return *this;
    }
    COptionValue& operator^=(T value) {
        m_value ^= value;
        return *this;
    }
    operator T() const { return m_value.load(); }

private:
    std::atomic<T> m_value;
};
using COptionFlag = COptionValue<uint8_t>;

// The file names no cap: the publisher's default holds.
constexpr uint64_t kRateNotChosen = UINT64_MAX;

struct COptions {
    COptionFlag DirectlyRun = 0;
    COptionFlag WindowMode = 0;
    // Bytes per second, 0 for none (over the publisher's default too).
    COptionValue<uint64_t> DownloadRateLimit = kRateNotChosen;
};

// The process-wide flags.
COptions& Options();

// Reads an option file into the flags; 0 when done (a missing or unopenable
// file is written with both flags 0), else the check number (36, 39, 44).
// A cap the launcher cannot read is logged and left out, as none chosen.
int LoadOptionsFile(const std::string& path, COptions* options);
// The exact text the option file holds for these flags (the cap only when
// one was chosen, so files without one stay as they were).
std::string OptionsFileText(const COptions& options);
// Writes the flags; an error while writing is shown and otherwise ignored.
void SaveOptionsFile(const std::string& path, const COptions& options);

// The installation folder's file; fatal messages end the process.
void LoadOptions();
void SaveOptions();

// A cap given on the command line, after LoadOptions: it holds for this run
// over the saved one and the publisher's; with save, it is also kept in the
// option file for the next starts.
void ChooseRateLimit(uint64_t bytesPerSecond, bool save);
// The download cap of this run in bytes per second, 0 for none: the command
// line's, else the option file's, else the configuration's DownloadRateLimit
// (one the launcher cannot read is logged and taken as none).
uint64_t DownloadRateLimit();
// True when the configuration's DownloadRateLimit decides the cap (the player
// chose none) and is not a rate.
bool ConfiguredRateUnreadable();
