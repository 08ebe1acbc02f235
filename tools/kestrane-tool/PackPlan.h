// What a patch does with one pack archive of the new tree: which live
// entries changed since the old tree (or its release table) and the table
// rows of the rest. Plans are made on a thread of their own, in the order
// the patch needs them, while the patch is written.
#pragma once

#include "updater/formats/ReleaseTable.h"
#include "zip/ZipArchive.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The entries that count, by normalised name. Contents are compared by
// their CRC-32 and size from the central directory: reading them all would
// cost as much as the pack archives are large.
struct LiveEntry {
    std::string name;
    uint32_t crc;
    uint32_t size;
    uint16_t index;
};

std::map<std::string, LiveEntry> LiveEntries(CZipArchive& zip);

struct PackPlan {
    std::unique_ptr<CZipArchive> now = std::make_unique<CZipArchive>(); // open
    std::map<std::string, LiveEntry> nowLive, wasLive;
    // Entries the patch carries; for a new pack archive, all of them.
    std::vector<LiveEntry> changed;
    // Table rows of the entries the patch does not carry, or for a new pack
    // archive of all its entries, carried by the patch.
    std::map<std::string, TableEntry> rows;
    // Contents' SHA-256 of the changed enciphered entries, checked whole.
    std::map<uint16_t, nym::Sha256Digest> hashes;
};

struct PackJob {
    std::string rel, now, old; // old: read when there is no previous table
    bool existed = false;      // false: the pack archive is new
};

// previous: the previous revision's table, which stands for OLD when given.
PackPlan PlanPack(const PackJob& job, const CReleaseTable* previous, const std::string& carrier,
                  const std::atomic<bool>* stop);

class CPackPlanner {
public:
    CPackPlanner(std::vector<PackJob> jobs, const CReleaseTable* previous, std::string carrier);
    // Stops planning and waits for the thread.
    ~CPackPlanner();
    CPackPlanner(const CPackPlanner&) = delete;
    CPackPlanner& operator=(const CPackPlanner&) = delete;

    // The plan of job i, in order; raises what planning it raised.
    PackPlan Take(size_t i);

private:
    // Plans made and not yet taken hold their archives open: a few at most.
    static constexpr size_t kAhead = 2;

    std::vector<std::promise<PackPlan>> m_promises;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_taken;
    size_t m_takenCount = 0;
    std::thread m_thread;
};
