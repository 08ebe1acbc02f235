// The user's two choices (updater.option.xml).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// A flag the window flips on its thread while the run reads it on its own.
class COptionFlag {
public:
    COptionFlag(uint8_t value = 0) : m_value(value) {}
    COptionFlag(const COptionFlag& other) : m_value(other.m_value.load()) {}
    COptionFlag& operator=(const COptionFlag& other) {
        m_value = other.m_value.load();
        return *this;
    }
    COptionFlag& operator=(uint8_t value) {
        m_value = value;
        return *this;
    }
    COptionFlag& operator^=(uint8_t value) {
        m_value ^= value;
        return *this;
    }
    operator uint8_t() const { return m_value.load(); }

private:
    std::atomic<uint8_t> m_value;
};

struct COptions {
    COptionFlag DirectlyRun = 0;
    COptionFlag WindowMode = 0;
};

// The process-wide flags.
COptions& Options();

// Reads an option file into the flags; 0 when done (a missing or unopenable
// file is written with both flags 0), else the check number (36, 39, 44).
int LoadOptionsFile(const std::string& path, COptions* options);
// The exact text the option file holds for these flags.
std::string OptionsFileText(const COptions& options);
// Writes the flags; an error while writing is shown and otherwise ignored.
void SaveOptionsFile(const std::string& path, const COptions& options);

// The installation folder's file; fatal messages end the process.
void LoadOptions();
void SaveOptions();
