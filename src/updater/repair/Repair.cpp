#include "updater/repair/Repair.h"

#include "log/Log.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "updater/apply/MergeJournal.h"
#include "updater/apply/Staging.h"
#include "updater/repair/RemoteArchive.h"
#include "zip/ZipException.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

static const char kLogSource[] = "Repair";

namespace {

// A folder where the release has a file may hold the player's own things: it
// is moved aside under a name no sweep takes, never deleted.
void MoveAside(const std::string& folder) {
    for (int n = 0;; ++n) {
        const std::string aside = folder + ".kept" + (n ? std::to_string(n) : "");
        if (nym::FileExists(aside) || nym::IsDirectory(aside))
            continue;
        if (!nym::MoveFile(folder, aside))
            throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, folder);
        nymLog::LogNotice(LOG_RECORD, "patch", "%s moved aside to %s", folder.c_str(),
                          aside.c_str());
        return;
    }
}

std::string Slashes(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// A server archive opened over its sparse copy, and the pack archives inside it.
struct OpenArchive {
    std::unique_ptr<CRemoteArchive> remote;
    CZipArchive zip;
    std::map<std::string, uint16_t> byName; // lower-case "/" name -> index
    struct Inner {
        std::unique_ptr<CInnerArchive> source;
        CZipArchive zip;
        std::map<std::string, uint16_t> live; // normalised name -> index
    };
    std::map<std::string, std::unique_ptr<Inner>> inners;
};

// Fetches damaged files and pack entries back and writes them.
class CDamageFetcher {
public:
    CDamageFetcher(CSources& sources, CApplier& applier, const std::string& root,
                   const std::string& scratch)
        : m_sources(sources), m_applier(applier), m_root(root), m_scratch(scratch) {}
    ~CDamageFetcher() {
        for (auto& [name, archive] : m_archives) {
            for (auto& [pack, inner] : archive->inners)
                CloseQuietly(inner->zip);
            CloseQuietly(archive->zip);
        }
    }

    // An archive or inner pack archive is kept only once opened: one that
    // failed leaves no empty slot for the counts and the clean-up to meet.
    OpenArchive& Archive(const std::string& carrier) {
        auto found = m_archives.find(carrier);
        if (found == m_archives.end()) {
            auto archive = std::make_unique<OpenArchive>();
            archive->remote = std::make_unique<CRemoteArchive>(m_sources, carrier, m_scratch);
            EnsureDirectory(*archive->remote);
            archive->zip.Open(archive->remote->Path(), CZipArchive::zipOpen, 0);
            for (int i = 0; i < archive->zip.GetCount(); ++i) {
                CZipFileHeader header;
                archive->zip.GetEntryInfo(header, static_cast<uint16_t>(i));
                archive->byName[nymfile::ToLower(Slashes(header.GetName()))] =
                    static_cast<uint16_t>(i);
            }
            found = m_archives.emplace(carrier, std::move(archive)).first;
        }
        return *found->second;
    }

    // The entry of the archive that holds a file of the installation.
    uint16_t Find(OpenArchive& archive, const std::string& name) {
        auto it = archive.byName.find(nymfile::ToLower(name));
        if (it == archive.byName.end())
            throw CRepairError{name + " is not in the archive that should carry it"};
        return it->second;
    }

    // Streams an entry's content to write, checking its SHA-256.
    template <typename Write>
    bool Copy(IRangeSource& source, CZipArchive& zip, uint16_t index, const nym::Sha256Digest& want,
              Write write) {
        CZipFileHeader header;
        zip.GetEntryInfo(header, index);
        EnsureEntry(source, header.m_diskStart, header.m_offset, header.m_comprSize,
                    header.IsDataDescriptor());
        nym::CSha256 hash;
        zip.OpenEntry(index);
        for (uint32_t n; (n = zip.ReadEntry(m_buffer.data(), kBuffer)) > 0;) {
            hash.Update(m_buffer.data(), n);
            write(m_buffer.data(), n);
        }
        zip.CloseEntry(nullptr);
        return hash.Final() == want;
    }

    void RepairFile(const std::string& name, const TableFile& file) {
        OpenArchive& archive = Archive(file.carrier);
        const uint16_t index = Find(archive, name);
        bool exists = false;
        const std::string target = m_root + nym::ResolveCaseBlind(m_root, name, &exists);
        if (exists && nym::IsDirectory(target))
            MoveAside(target);
        nym::CreateDirectories(nym::FolderOf(target));
        nym::CAtomicFile out;
        nym::CFileException error(nym::CFileException::genericException, 0, target);
        if (!out.Open(target, &error))
            throw error;
        if (!Copy(*archive.remote, archive.zip, index, file.sha256,
                  [&](const char* data, uint32_t n) { out.Write(data, n); }))
            throw CRepairError{name + ": the fetched bytes do not match the release table"};
        out.Commit();
        CZipFileHeader header;
        archive.zip.GetEntryInfo(header, index);
        CZipArchive::ApplyTimeAndAttributes(target, header);
    }

    OpenArchive::Inner& InnerPack(const std::string& carrier, const std::string& pack) {
        OpenArchive& archive = Archive(carrier);
        auto found = archive.inners.find(nymfile::ToLower(pack));
        if (found == archive.inners.end()) {
            const uint16_t index = Find(archive, pack);
            CZipFileHeader header;
            archive.zip.GetEntryInfo(header, index);
            if (header.m_method != 0)
                throw CRepairError{pack + " is compressed in " + carrier};
            const uint64_t start =
                EntryDataStart(*archive.remote, header.m_diskStart, header.m_offset);
            auto inner = std::make_unique<OpenArchive::Inner>();
            inner->source = std::make_unique<CInnerArchive>(
                *archive.remote, start, header.m_comprSize,
                m_scratch + carrier + "." + std::to_string(m_inners++) + ".qar");
            EnsureDirectory(*inner->source);
            nymfile::OpenPackArchive(inner->zip, inner->source->Path(), true);
            for (uint16_t i : nymfile::LiveEntries(inner->zip))
                inner->live[nymfile::NormaliseName(nymfile::EntryName(inner->zip, i))] = i;
            found = archive.inners.emplace(nymfile::ToLower(pack), std::move(inner)).first;
        }
        return *found->second;
    }

    // Fetches the given entries into a new pack archive at path.
    void BuildPack(const std::string& path, const std::vector<const TableEntry*>& entries) {
        CZipArchive out;
        nymfile::CreatePackArchive(out, path);
        try {
            for (const TableEntry* entry : entries) {
                OpenArchive::Inner& inner = InnerPack(entry->carrier, m_pack);
                auto it = inner.live.find(nymfile::NormaliseName(entry->name));
                if (it == inner.live.end())
                    throw CRepairError{m_pack + " : " + entry->name + " is not in " +
                                       entry->carrier};
                CZipFileHeader header = nymfile::NewPackEntryHeader(entry->name, time(nullptr));
                out.BeginNewEntry(header, -1, nullptr);
                const bool good =
                    Copy(*inner.source, inner.zip, it->second, entry->sha256,
                         [&](const char* data, uint32_t n) { out.WriteNewEntry(data, n); });
                out.EndNewEntry();
                if (!good)
                    throw CRepairError{m_pack + " : " + entry->name +
                                       ": the fetched bytes do not match the release table"};
            }
            out.Close(true);
        } catch (...) {
            CloseQuietly(out);
            nym::DeleteFile(path);
            throw;
        }
    }

    void RepairPack(const std::string& pack, std::vector<const TableEntry*> entries, bool whole) {
        m_pack = pack;
        bool exists = false;
        const std::string target = m_root + nym::ResolveCaseBlind(m_root, pack, &exists);
        const std::string staging = StagingPath(target, Staging::source);
        m_applier.Stage({staging}); // a killed repair's copy is swept at the next start
        if (whole) {
            // An archive another process holds (the game) only looks
            // unreadable: it is left alone, and the lock is kept until the
            // new one is swapped in, so that no merge starts on it meanwhile.
            nym::CFile held;
            if (exists && !nym::IsDirectory(target) && !HoldArchive(held, target))
                throw CRepairError{"in use by another program", false};
            // Nothing of it can be trusted: a new archive of every entry, swapped in.
            if (exists && nym::IsDirectory(target))
                MoveAside(target);
            nym::CreateDirectories(nym::FolderOf(target));
            BuildPack(staging, entries);
            if (!nym::MoveFile(staging, target))
                throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno,
                                          target);
            nym::SyncFolder(nym::FolderOf(target));
            return;
        }
        BuildPack(staging, entries);
        UpdateResult result;
        const bool merged = m_applier.MergePackArchiveFrom(target, staging, "repair ", result);
        nym::DeleteFile(staging);
        if (!merged)
            throw CRepairError{
                pack + ": " + (result.message.empty() ? "merge failed" : result.message), false};
    }

    // Drops every archive fetched so far: an address answered wrongly, and
    // what it served may be wrong anywhere.
    void ForgetArchives() {
        m_forgottenFetched = Fetched();
        m_ignoredRanges = IgnoredRanges();
        for (auto& [name, archive] : m_archives) {
            for (auto& [pack, inner] : archive->inners)
                CloseQuietly(inner->zip);
            CloseQuietly(archive->zip);
        }
        m_archives.clear();
    }

    uint64_t Fetched() const {
        uint64_t n = m_forgottenFetched;
        for (const auto& [name, archive] : m_archives)
            n += archive->remote->BytesFetched();
        return n;
    }
    uint64_t WholeSize() const {
        uint64_t n = 0;
        for (const auto& [name, archive] : m_archives)
            n += archive->remote->WholeSize();
        return n;
    }
    bool IgnoredRanges() const {
        if (m_ignoredRanges)
            return true;
        for (const auto& [name, archive] : m_archives)
            if (archive->remote->ServerIgnoresRanges())
                return true;
        return false;
    }

private:
    static void CloseQuietly(CZipArchive& zip) {
        try {
            if (!zip.IsClosed())
                zip.Close();
        } catch (...) {
        }
    }

    static constexpr uint32_t kBuffer = nym::kCopyBufferSize;
    CSources& m_sources;
    CApplier& m_applier;
    std::string m_root, m_scratch, m_pack;
    std::map<std::string, std::unique_ptr<OpenArchive>> m_archives;
    std::vector<char> m_buffer = std::vector<char>(kBuffer);
    int m_inners = 0;
    uint64_t m_forgottenFetched = 0; // by archives dropped after a wrong answer
    bool m_ignoredRanges = false;
};

} // namespace

RepairReport RepairInstallation(CSources& sources, CApplier& applier, IRepairProgress& progress,
                                const CReleaseTable& table, const std::vector<Damage>& damage,
                                const std::string& root, const std::string& scratch) {
    RepairReport report;
    // Close is refused while the repair writes.
    CWriteMarks::CHold repairing(applier.Marks(), CWriteMarks::repairing);
    nym::DeleteTree(scratch);
    nym::CreateDirectories(scratch);
    // What to do, per file and per pack archive.
    std::vector<std::string> files;
    std::map<std::string, std::set<std::string>> entries; // pack -> normalised names
    std::set<std::string> wholePacks;
    for (const Damage& d : damage) {
        if (table.packs.count(d.file)) {
            if (d.entry.empty())
                wholePacks.insert(d.file);
            else
                entries[d.file].insert(d.entry);
        } else if (table.files.count(d.file)) {
            files.push_back(d.file);
        }
    }
    const size_t total = files.size() + entries.size() + wholePacks.size();
    size_t done = 0;
    {
        CDamageFetcher repairer(sources, applier, root, scratch);
        auto attempt = [&](const std::string& label, const std::string& carrierMissing,
                           const auto& work) {
            progress.Repairing(label);
            if (!carrierMissing.empty()) {
                report.notRepairable.push_back(label);
                nymLog::LogWarning(LOG_RECORD, "patch",
                                   "not repairable, reinstall: %s (no archive carries it)",
                                   carrierMissing.c_str());
            } else {
                sources.TrustAll();
                for (;;) {
                    std::string failure;
                    bool wrongAnswer = true; // of the address that served the last request
                    try {
                        work();
                        report.repaired.push_back(label);
                        break;
                    } catch (const CRepairError& e) {
                        failure = e.message;
                        wrongAnswer = e.wrongAnswer;
                    } catch (const nym::CHttpException& e) {
                        failure = e.m_text;
                    } catch (const CZipException& e) {
                        failure = "zip error " + std::to_string(e.m_cause);
                    } catch (const nym::CFileException& e) {
                        failure = e.GetErrorMessage();
                        wrongAnswer = false;
                    }
                    if (!wrongAnswer || !sources.DistrustServing()) {
                        report.failed.push_back(label + ": " + failure);
                        break;
                    }
                    nymLog::LogWarning(LOG_RECORD, "patch",
                                       "repair of %s: %s; another address is asked", label.c_str(),
                                       failure.c_str());
                    repairer.ForgetArchives();
                }
            }
            progress.Current(++done, total);
        };
        for (const std::string& name : files) {
            const TableFile& file = table.files.at(name);
            attempt(name, file.carrier == kNoCarrier ? name : "",
                    [&] { repairer.RepairFile(name, file); });
        }
        for (const std::string& pack : wholePacks) {
            std::vector<const TableEntry*> list;
            std::string orphan;
            for (const auto& [key, entry] : table.packs.at(pack)) {
                list.push_back(&entry);
                if (entry.carrier == kNoCarrier)
                    orphan = pack + " : " + entry.name;
            }
            attempt(pack, orphan, [&] { repairer.RepairPack(pack, list, true); });
        }
        for (const auto& item : entries) {
            const std::string& pack = item.first;
            const auto& keys = item.second;
            if (wholePacks.count(pack))
                continue;
            std::vector<const TableEntry*> list;
            std::string orphan;
            for (const std::string& key : keys) {
                const TableEntry& entry = table.packs.at(pack).at(key);
                list.push_back(&entry);
                if (entry.carrier == kNoCarrier)
                    orphan = pack + " : " + entry.name;
            }
            attempt(pack, orphan, [&] { repairer.RepairPack(pack, list, false); });
        }
        report.fetched = repairer.Fetched();
        report.wholeSize = repairer.WholeSize();
        report.serverIgnoredRanges = repairer.IgnoredRanges();
    }
    nym::DeleteTree(scratch);
    return report;
}
