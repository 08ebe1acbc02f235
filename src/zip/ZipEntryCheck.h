// Checking many entries of one archive at once, as a rebuild or a verify
// does: each entry's stored bytes are read by their position, several
// entries deciphered interleaved, over as many threads as asked.
#pragma once

#include "ZipRawCopy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct CheckedEntry {
    uint16_t index = 0;
    CZipFileHeader header;
    uint64_t start = 0; // where the stored bytes begin
    // 0 when the entry reads whole and right; else the cause of the fault
    // (CZipException causes; 1 for a read error of the file).
    int cause = 0;
    nym::Sha256Digest sha256{}; // of the contents, when asked for
    uint32_t storedCrc = 0;     // CRC-32 of the stored bytes as the check read them
};

// Finds the stored bytes of each entry (this moves the archive's position:
// call it where nothing else reads the archive).
std::vector<CheckedEntry> LocateEntries(CZipArchive& zip, const std::vector<uint16_t>& indexes);

// Threads for checking entries: one a core, at most eight (each keeps a few
// megabytes of entries in flight).
unsigned CheckThreads();

struct EntryCheckOptions {
    bool hash = false;
    unsigned threads = 1;
    const std::atomic<bool>* stop = nullptr; // asked between pieces
    std::atomic<size_t>* done = nullptr;     // counts entries finished
    std::atomic<uint64_t>* bytes = nullptr;  // counts stored bytes read
    std::atomic<bool>* failed = nullptr;     // set at the first fault, which ends the check
};

// Checks located entries in place. Reads only by position, so another thread
// may go on reading the archive meanwhile (but nothing may write it).
void CheckLocatedEntries(const CZipArchive& zip, std::vector<CheckedEntry>& entries,
                         const EntryCheckOptions& options);

// Checks located entries on threads of its own (CheckThreads) while the caller
// goes on reading the archive; the first fault ends the check. Dropping it
// stops the check and waits for its threads.
class CBackgroundCheck {
public:
    CBackgroundCheck(const CZipArchive& zip, std::vector<CheckedEntry> entries);
    ~CBackgroundCheck();
    CBackgroundCheck(const CBackgroundCheck&) = delete;
    CBackgroundCheck& operator=(const CBackgroundCheck&) = delete;

    // Indexes, headers and starts at any time; causes once Finish returned.
    const std::vector<CheckedEntry>& Entries() const { return m_entries; }
    size_t Done() const { return m_done; }
    // The stored bytes read so far, for progress within large entries.
    uint64_t BytesDone() const { return m_bytes; }
    bool Failed() const { return m_failed; }
    // Where the copy of entry n keeps the CRC-32 of the stored bytes it copied
    // (CopyRawEntry's storedCrc), which Finish holds against what the check read.
    uint32_t* CopiedCrc(size_t n) { return &m_copied[n]; }
    // Waits for the end of the check, calling tick and asking stop every
    // tenth of a second: false when stop said so. A fault raises a
    // CZipException on the archive with the first failed entry's cause, or
    // a bad CRC when bytes copied differ from the bytes checked.
    bool Finish(const std::function<bool()>& stop, const std::function<void()>& tick);

private:
    // True once every entry is checked or a fault ended the check.
    bool Wait(std::chrono::milliseconds timeout);

    std::string m_path;
    std::vector<CheckedEntry> m_entries;
    std::vector<uint32_t> m_copied;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<size_t> m_done{0};
    std::atomic<uint64_t> m_bytes{0};
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_finished = false;
    std::thread m_thread;
};
