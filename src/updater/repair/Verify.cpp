/*
 * Checks an installation against a release table and lists its damage and extra files.
 * VerifyInstallation makes one task for each table file. Through PlanPack, each pack archive
 * yields damage found from its headers, plus tasks holding the entries still to be hashed. A small
 * pool of threads takes the tasks, largest first, and runs CheckFile or CheckEntries on each. Each
 * task records its damage in itself, so no lock guards that damage. After the join the damage is
 * gathered and sorted, and FindExtras walks the tree for files the table does not name.
 */
#include "updater/repair/Verify.h"

#include "updater/apply/Staging.h"
#include "updater/formats/FileNames.h"

#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "zip/ZipEntryCheck.h"
#include "zip/ZipException.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Pack entries are hashed in groups of about this many bytes, so that one
// large pack archive keeps every thread busy.
constexpr uint64_t kChunkBytes = 64ull << 20;

// One unit of hashing work: a file task has file set, a pack task has packPath and entries; name
// points at the table's own map key, which outlives the task.
struct Task {
    const std::string* name = nullptr;
    const TableFile* file = nullptr;                             // a file task
    std::string packPath;                                        // or a pack task
    std::vector<std::pair<const TableEntry*, uint16_t>> entries; // entry, index
    // The bytes the task reads: the file's size, or the sum of its entries' sizes; it orders the
    // tasks and moves the progress.
    uint64_t bytes = 0;
    // Written only by the thread that runs the task, and read only after every thread is joined.
    std::vector<Damage> damage;
};

void CheckFile(Task& task, const std::string& root) {
    bool exists = false;
    const std::string path = root + nym::ResolveCaseBlind(root, *task.name, &exists);
    if (!exists) {
        task.damage.push_back({Damage::missing, *task.name, ""});
        return;
    }
    uint64_t size = 0;
    // A folder, or a file whose hash cannot be taken, gives no digest and is reported as not a
    // file.
    const auto digest = nym::IsDirectory(path) ? std::nullopt : nym::Sha256File(path, &size);
    if (!digest)
        task.damage.push_back({Damage::notAFile, *task.name, ""});
    else if (size != task.file->size || *digest != task.file->sha256)
        task.damage.push_back({Damage::different, *task.name, ""});
}

void CheckEntries(Task& task) {
    CZipArchive zip;
    std::vector<CheckedEntry> checked;
    try {
        nymfile::OpenPackArchive(zip, task.packPath, true);
        std::vector<uint16_t> indexes;
        for (const auto& [entry, index] : task.entries)
            indexes.push_back(index);
        // checked[i] is taken to belong to task.entries[i], since indexes keeps the entries'
        // order.
        checked = LocateEntries(zip, indexes);
        // The pool's threads share the work out; several entries of each
        // task are deciphered side by side.
        CheckLocatedEntries(zip, checked, {.hash = true});
    } catch (...) {
        // A failure to open or locate leaves checked empty, and the loop below then reports every
        // entry of this task as different.
        checked.clear();
    }
    for (size_t i = 0; i < task.entries.size(); ++i) {
        const TableEntry* entry = task.entries[i].first;
        if (i >= checked.size() || checked[i].cause || checked[i].sha256 != entry->sha256)
            task.damage.push_back(
                {Damage::entryDifferent, *task.name, nymfile::NormaliseName(entry->name)});
    }
    zip.Abort();
}

// The pack archive's entries against the table: what is missing or differs
// in size or CRC is damage at once; the rest goes to tasks for hashing.
void PlanPack(const std::string& name, const std::map<std::string, TableEntry>& entries,
              const std::string& root, std::vector<Task>& tasks, std::vector<Damage>& damage,
              std::vector<std::string>& extras) {
    bool exists = false;
    const std::string path = root + nym::ResolveCaseBlind(root, name, &exists);
    CZipArchive zip;
    std::map<std::string, std::pair<CZipFileHeader, uint16_t>> live;
    try {
        if (!exists || nym::IsDirectory(path))
            throw nym::CFileException(nym::CFileException::fileNotFound, ENOENT, path);
        nymfile::OpenPackArchive(zip, path, true);
        for (uint16_t i : nymfile::LiveEntries(zip)) {
            CZipFileHeader header;
            zip.GetEntryInfo(header, i);
            live[nymfile::NormaliseName(nymfile::EntryName(zip, i))] = {header, i};
        }
        zip.Close();
    } catch (...) {
        // A plain file that cannot be opened is unreadable, a folder is not a file, and nothing at
        // all is missing; none of its entries is checked then.
        damage.push_back({exists && !nym::IsDirectory(path) ? Damage::packUnreadable
                          : exists                          ? Damage::notAFile
                                                            : Damage::missing,
                          name, ""});
        return;
    }
    Task* task = nullptr;
    for (const auto& [key, entry] : entries) {
        auto it = live.find(key);
        if (it == live.end()) {
            damage.push_back({Damage::entryMissing, name, key});
            continue;
        }
        const CZipFileHeader& header = it->second.first;
        // Size and CRC come from the headers at no reading cost, so a mismatch here is damage
        // without hashing.
        if (header.m_uncomprSize != entry.size || header.m_crc32 != entry.crc) {
            damage.push_back({Damage::entryDifferent, name, key});
            continue;
        }
        // A new task starts once the current one holds kChunkBytes or more, so the last entry can
        // carry a task past it: entries of 40 MiB each give tasks of two entries, 80 MiB.
        if (!task || task->bytes >= kChunkBytes) {
            tasks.emplace_back();
            task = &tasks.back();
            task->name = &name;
            task->packPath = path;
        }
        task->entries.push_back({&entry, it->second.second});
        task->bytes += entry.size;
    }
    // Entries present in the archive but absent from the table are extras, named by the lookup
    // name kept in the saved header.
    for (const auto& [key, value] : live)
        if (!entries.count(key))
            extras.push_back(name + " : " + value.first.m_lookupName); // the archive is closed
}

// What the launcher itself leaves in the tree, not the player's: patches
// fetched ahead or left by a failed run in the installation folder, and the
// staging files an interrupted run left beside their targets.
bool IsLauncherLeftover(const std::string& folder, const std::string& name) {
    // Patch files count as leftovers only at the top of the tree, where folder is empty; staging
    // names count in any folder.
    return (folder.empty() && IsPatchFileName(name)) || IsStagingName(name);
}

void FindExtras(const std::string& root, const std::string& rel, const std::set<std::string>& known,
                std::vector<std::string>& extras) {
    std::vector<nym::DirEntry> entries;
    if (!nym::ListDirectory(root + rel, &entries))
        return;
    for (const auto& e : entries) {
        const std::string name = rel + e.name;
        if (e.isFolder) {
            // Folders the launcher owns are skipped whole, with nothing inside them reported.
            if (!IsLauncherFile(name))
                FindExtras(root, name + "/", known, extras);
        } else if (!known.count(nymfile::ToLower(name)) && !IsLauncherFile(name) &&
                   !IsLauncherLeftover(rel, e.name)) {
            extras.push_back(name);
        }
    }
}

} // namespace

std::string Damage::Describe() const {
    switch (kind) {
    case missing:
        return "missing: " + file;
    case notAFile:
        return "not a file: " + file;
    case different:
        return "different: " + file;
    case packUnreadable:
        return "unreadable pack archive: " + file;
    case entryMissing:
        return "missing entry: " + file + " : " + entry;
    case entryDifferent:
        return "different entry: " + file + " : " + entry;
    }
    // Reached only for a kind the switch does not list.
    return file;
}

VerifyReport VerifyInstallation(const CReleaseTable& table, const std::string& root,
                                const std::function<void(uint64_t, uint64_t)>& progress) {
    VerifyReport report;
    std::vector<Task> tasks;
    std::vector<Damage> early;
    std::set<std::string> known;
    for (const auto& [name, file] : table.files) {
        Task task;
        task.name = &name;
        task.file = &file;
        task.bytes = file.size;
        tasks.push_back(std::move(task));
        known.insert(nymfile::ToLower(name));
    }
    for (const auto& [name, entries] : table.packs) {
        // Unreadable archives and header mismatches go to early at once; matching entries become
        // tasks.
        PlanPack(name, entries, root, tasks, early, report.extras);
        known.insert(nymfile::ToLower(name));
    }
    uint64_t total = 0;
    for (const Task& task : tasks)
        total += task.bytes;
    // Largest first, so that no thread is left with a long task at the end.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.bytes > b.bytes; });
    // Reading is the cost: a few threads more than cores keep the disk's queue full.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    // Each worker claims a task by incrementing next, so each task runs exactly once; the calling
    // thread works too, giving threads workers in all, at least two even when hardware_concurrency
    // returns 0.
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> done{0};
    std::mutex progressLock;
    auto worker = [&] {
        for (size_t i; (i = next++) < tasks.size();) {
            Task& task = tasks[i];
            if (task.file)
                CheckFile(task, root);
            else
                CheckEntries(task);
            const uint64_t now = done += task.bytes;
            // Calls to progress are serialised by the lock, so the callback runs on one thread at
            // a time, whichever worker makes the call.
            std::lock_guard lock(progressLock);
            progress(now, total);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();
    // The sum of the task sizes, counted for missing and unreadable files too.
    report.bytesRead = done;
    for (Task& task : tasks)
        for (Damage& d : task.damage)
            report.damage.push_back(std::move(d));
    for (Damage& d : early)
        report.damage.push_back(std::move(d));
    // The sort is stable, so damage with the same file and entry keeps its order; a pack-level
    // item has an empty entry and sorts before that pack's entries.
    std::stable_sort(report.damage.begin(), report.damage.end(),
                     [](const Damage& a, const Damage& b) {
                         return std::tie(a.file, a.entry) < std::tie(b.file, b.entry);
                     });
    // known holds every table file and pack name in lower case, matching the lower-cased paths
    // FindExtras compares.
    FindExtras(root, "", known, report.extras);
    return report;
}
