/*
 * Works out, per pack archive, which live entries a patch must carry and the table rows for the
 * rest, and runs that work ahead of the writer on one background thread. PlanPack compares the new
 * archive's central-directory CRC-32 and size with the old side. The old side comes from the
 * previous release table when one is given, and otherwise from the old archive itself.
 * CPackPlanner plans the jobs in order, at most kAhead beyond the last one taken, and hands each
 * result or exception over through a promise.
 */
#include "PackPlan.h"

#include "TableBuilder.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"

#include <stdexcept>

// Keys are normalised names. If two live entries normalise alike, the one listed later replaces
// the earlier in the map.
std::map<std::string, LiveEntry> LiveEntries(CZipArchive& zip) {
    std::map<std::string, LiveEntry> out;
    for (uint16_t i : nymfile::LiveEntries(zip)) {
        CZipFileHeader header;
        zip.GetEntryInfo(header, i);
        out[nymfile::NormaliseName(header.m_lookupName)] = {header.m_lookupName, header.m_crc32,
                                                            header.m_uncomprSize, i};
    }
    return out;
}

PackPlan PlanPack(const PackJob& job, const CReleaseTable* previous, const std::string& carrier,
                  const std::atomic<bool>* stop) {
    PackPlan plan;
    CZipArchive& now = *plan.now;
    nymfile::OpenPackArchive(now, job.now, true);
    plan.nowLive = LiveEntries(now);
    // A new pack archive: every entry is carried, every row names this patch's carrier, and all
    // hashes come from one HashEntries pass.
    if (!job.existed) {
        std::vector<uint16_t> all;
        for (const auto& [key, entry] : plan.nowLive) {
            all.push_back(entry.index);
            plan.changed.push_back(entry);
        }
        const auto hashes = HashEntries(now, all, stop);
        for (const auto& [key, entry] : plan.nowLive)
            plan.rows[key] = {entry.name, carrier, entry.size, entry.crc, hashes.at(entry.index)};
        return plan;
    }
    const std::map<std::string, TableEntry>* wasTable = nullptr;
    if (previous) {
        if (auto it = previous->packs.find(job.rel); it != previous->packs.end())
            wasTable = &it->second;
        if (wasTable)
            for (const auto& [key, e] : *wasTable)
                plan.wasLive[key] = {e.name, e.crc, static_cast<uint32_t>(e.size), 0};
    } else {
        // Without a table, the old archive is opened only for its central directory and closed at
        // once.
        CZipArchive was;
        nymfile::OpenPackArchive(was, job.old, true);
        plan.wasLive = LiveEntries(was);
        was.Close();
    }
    // Enciphered changed entries go into the delta as they are stored; they
    // are checked and hashed in one pass over the archive with the unchanged
    // entries no table knows.
    std::vector<LiveEntry> unknown;
    std::vector<uint16_t> toHash;
    for (const auto& [key, entry] : plan.nowLive) {
        auto it = plan.wasLive.find(key);
        // An entry counts as changed when it was absent before or its CRC-32 or size differs. A
        // matching CRC and size count as unchanged without the contents being read.
        if (it == plan.wasLive.end() || it->second.crc != entry.crc ||
            it->second.size != entry.size) {
            plan.changed.push_back(entry);
            CZipFileHeader header;
            if (now.GetEntryInfo(header, entry.index) && header.IsEncrypted())
                toHash.push_back(entry.index);
            continue;
        }
        // Unchanged: the previous table knows its hash and carrier.
        const TableEntry* known = nullptr;
        if (wasTable)
            if (auto k = wasTable->find(key); k != wasTable->end())
                known = &k->second;
        // A table row keeps its hash and carrier. Without one, because there is no table or the
        // table lacks the entry, the entry is hashed and its row gets kNoCarrier.
        if (known) {
            plan.rows[key] = *known;
        } else {
            unknown.push_back(entry);
            toHash.push_back(entry.index);
        }
    }
    // One HashEntries pass covers both the enciphered changed entries and the unknown unchanged
    // ones. The planner's stop flag is passed along.
    plan.hashes = HashEntries(now, toHash, stop);
    for (const LiveEntry& entry : unknown)
        plan.rows[nymfile::NormaliseName(entry.name)] = {entry.name, kNoCarrier, entry.size,
                                                         entry.crc, plan.hashes.at(entry.index)};
    return plan;
}

CPackPlanner::CPackPlanner(std::vector<PackJob> jobs, const CReleaseTable* previous,
                           std::string carrier)
    : m_promises(jobs.size()) {
    m_thread = std::thread([this, jobs = std::move(jobs), previous, carrier = std::move(carrier)] {
        for (size_t i = 0; i < jobs.size(); ++i) {
            {
                std::unique_lock lock(m_lock);
                // Job i waits until i < m_takenCount + kAhead. With kAhead 2, jobs 0 and 1 are
                // planned before any Take, and Take(0) raises m_takenCount to 1 so job 2 may
                // start.
                m_taken.wait(lock, [&] { return m_stop || i < m_takenCount + kAhead; });
            }
            try {
                // After stop, each remaining job's promise gets an exception, so every promise is
                // set before the thread ends.
                if (m_stop)
                    throw std::runtime_error("stopped");
                m_promises[i].set_value(PlanPack(jobs[i], previous, carrier, &m_stop));
            } catch (...) {
                // Whatever planning threw is stored in the promise and rethrown to the caller by
                // Take.
                m_promises[i].set_exception(std::current_exception());
            }
        }
    });
}

CPackPlanner::~CPackPlanner() {
    {
        std::lock_guard lock(m_lock);
        // The flag is set under the lock so the waiting thread cannot miss it between its check
        // and its wait.
        m_stop = true;
    }
    m_taken.notify_all();
    m_thread.join();
}

PackPlan CPackPlanner::Take(size_t i) {
    {
        std::lock_guard lock(m_lock);
        // Setting m_takenCount to i + 1 lets job i pass its wait even if it was held back.
        // get_future may be called only once per promise, so each i can be taken once.
        m_takenCount = i + 1;
    }
    m_taken.notify_all();
    return m_promises[i].get_future().get();
}
