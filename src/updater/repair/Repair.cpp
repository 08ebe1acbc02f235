#include "updater/repair/Repair.h"

#include "log/Log.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "updater/apply/Applier.h"
#include "updater/apply/MergeJournal.h"
#include "updater/apply/Modes.h"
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

// What stands in the way of a file of the release at target: a file (or
// anything but a folder) where one of its folders belongs, or a folder where
// the file belongs. Each is moved aside, never deleted; called only once the
// replacement is fetched and checked.
void ClearTheWay(const std::string& root, const std::string& target) {
    for (size_t at = target.find('/', root.size()); at != std::string::npos;
         at = target.find('/', at + 1)) {
        const std::string folder = target.substr(0, at);
        if (nym::FileExists(folder) && !nym::IsDirectory(folder))
            MoveAside(folder);
    }
    if (nym::IsDirectory(target))
        MoveAside(target);
    if (!nym::CreateDirectories(nym::FolderOf(target)))
        throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno,
                                  nym::FolderOf(target));
}

// Puts a checked copy from the scratch folder at target: renamed over it
// (the mode of the file it replaces kept, a new file the usual one), or
// copied through an atomic file when the two lie on different file systems.
void PlaceCopy(const std::string& copy, const std::string& target) {
    nym::CopyPermissions(target, copy);
    if (!nym::MoveFile(copy, target)) {
        if (errno != EXDEV)
            throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, target);
        nym::CAtomicFile out;
        nym::CFileException error(nym::CFileException::genericException, 0, target);
        if (!out.Open(target, &error))
            throw error;
        nym::CFile in(copy, nym::CFile::modeRead);
        std::vector<char> buffer(nym::kCopyBufferSize);
        for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;)
            out.Write(buffer.data(), n);
        out.Commit();
        nym::DeleteFile(copy);
    }
    nym::SyncFolder(nym::FolderOf(target));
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
                   const std::string& scratch, nym::IProgress& progress)
        : m_sources(sources), m_applier(applier), m_root(root), m_scratch(scratch),
          m_progress(progress) {}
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
            archive->remote = std::make_unique<CRemoteArchive>(m_sources, carrier, m_scratch,
                                                               m_fetched, &m_progress);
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

    // Streams an entry's content to write, checking its size and SHA-256
    // against the table's: the server's headers are not trusted, so an entry
    // that claims or unpacks to more than the table gives stops there.
    template <typename Write>
    bool Copy(IRangeSource& source, CZipArchive& zip, uint16_t index, uint64_t size,
              const nym::Sha256Digest& want, Write write) {
        CZipFileHeader header;
        zip.GetEntryInfo(header, index);
        if (header.m_uncomprSize != size)
            return false;
        EnsureEntry(source, header.m_diskStart, header.m_offset, header.m_comprSize,
                    header.IsDataDescriptor());
        nym::CSha256 hash;
        zip.OpenEntry(index);
        uint64_t done = 0;
        for (uint32_t n; (n = zip.ReadEntry(m_buffer.data(), kBuffer)) > 0;) {
            done += n;
            if (done > size) {
                zip.CloseEntry(nullptr);
                return false;
            }
            hash.Update(m_buffer.data(), n);
            write(m_buffer.data(), n);
        }
        zip.CloseEntry(nullptr);
        return done == size && hash.Final() == want;
    }

    // A new file of the scratch folder for a checked copy.
    std::string ScratchCopy() { return m_scratch + "copy." + std::to_string(m_copies++); }

    void RepairFile(const std::string& name, const TableFile& file) {
        OpenArchive& archive = Archive(file.carrier);
        const uint16_t index = Find(archive, name);
        const std::string target = m_root + nym::ResolveCaseBlind(m_root, name, nullptr);
        // Fetched and checked first: nothing of the installation moves for
        // bytes that turn out wrong. Mode and time are the launcher's own,
        // never those of headers no signature covers (but for the program
        // bit, below).
        const std::string copy = ScratchCopy();
        {
            nym::CFile out(copy, nym::CFile::modeCreate | nym::CFile::modeWrite |
                                     nym::CFile::plainFileOnly);
            if (!Copy(*archive.remote, archive.zip, index, file.size, file.sha256,
                      [&](const char* data, uint32_t n) { out.Write(data, n); }))
                throw CRepairError{name + ": the fetched bytes do not match the release table"};
            out.Flush();
        }
        ClearTheWay(m_root, target);
        PlaceCopy(copy, target);
        // As extraction gives it: only whether the file is a program comes
        // from the entry, so a missing game program comes back runnable.
        CZipFileHeader header;
        archive.zip.GetEntryInfo(header, index);
        GiveLauncherMode(target, header, target);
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
                    Copy(*inner.source, inner.zip, it->second, entry->size, entry->sha256,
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
        // Built in the scratch folder, never beside the target under a
        // staging name the start-up sweeps would act on.
        const std::string staging = ScratchCopy();
        if (whole) {
            // An archive another process holds (the game) only looks
            // unreadable: it is left alone, and the lock is kept until the
            // new one is swapped in, so that no merge starts on it meanwhile.
            nym::CFile held;
            if (exists && !nym::IsDirectory(target) && !HoldArchive(held, target))
                throw CRepairError{"in use by another program", false};
            // Nothing of it can be trusted: a new archive of every entry, swapped in.
            BuildPack(staging, entries);
            ClearTheWay(m_root, target);
            PlaceCopy(staging, target);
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
        m_ignoredRanges = IgnoredRanges();
        for (auto& [name, archive] : m_archives) {
            for (auto& [pack, inner] : archive->inners)
                CloseQuietly(inner->zip);
            CloseQuietly(archive->zip);
        }
        m_archives.clear();
    }

    uint64_t Fetched() const { return m_fetched; }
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
    nym::IProgress& m_progress;
    std::map<std::string, std::unique_ptr<OpenArchive>> m_archives;
    std::vector<char> m_buffer = std::vector<char>(kBuffer);
    int m_inners = 0, m_copies = 0;
    // Every body byte received, of archives dropped or never opened too.
    uint64_t m_fetched = 0;
    bool m_ignoredRanges = false;
};

} // namespace

// Time-outs of one item asked again before it fails: as many as a download
// gets.
constexpr int kRepairTimeoutRetries = 5;

RepairReport RepairInstallation(CSources& sources, CApplier& applier, IRepairProgress& progress,
                                const CReleaseTable& table, const std::vector<Damage>& damage,
                                const std::string& root, const std::string& scratch) {
    RepairReport report;
    // Close is refused while the repair writes.
    CWriteMarks::CHold repairing(applier.Marks(), CWriteMarks::repairing);
    // Made anew: whatever stands there (a link to a folder elsewhere) is
    // never reused or emptied.
    const bool scratchMade = nym::MakeFreshFolder(scratch);
    // What to do, per file and per pack archive.
    std::vector<std::string> files;
    std::map<std::string, std::set<std::string>> entries; // pack -> normalised names
    std::set<std::string> wholePacks;
    for (const Damage& d : damage) {
        // A table names the game's files: the launcher's own (its program,
        // configuration, state, lists, staging names) are never written from
        // one, as no patch may write them.
        if (IsLauncherOwned(d.file)) {
            report.failed.push_back(d.file + ": the launcher's own file, not repaired");
            nymLog::LogWarning(LOG_RECORD, "patch", "release table names %s: refused",
                               d.file.c_str());
            continue;
        }
        if (table.packs.count(d.file)) {
            if (d.entry.empty())
                wholePacks.insert(d.file);
            else
                entries[d.file].insert(d.entry);
        } else if (table.files.count(d.file)) {
            files.push_back(d.file);
        }
    }
    {
        CDamageFetcher repairer(sources, applier, root, scratch, progress);
        auto attempt = [&](const std::string& label, const std::string& carrierMissing,
                           const auto& work) {
            progress.Repairing(label);
            // The current bar is this item's: its fetch moves it, its success fills it.
            progress.Current(0, 1);
            if (!scratchMade) {
                report.failed.push_back(label + ": " + scratch + " cannot be made");
            } else if (!carrierMissing.empty()) {
                report.notRepairable.push_back(label);
                nymLog::LogWarning(LOG_RECORD, "patch",
                                   "not repairable, reinstall: %s (no archive carries it)",
                                   carrierMissing.c_str());
            } else {
                sources.TrustAll();
                // A server that pauses longer than the time-out is asked
                // again, keeping what arrived, as a download resumes.
                int timeouts = 0;
                for (;;) {
                    std::string failure;
                    bool wrongAnswer = true; // of the address that served the last request
                    try {
                        work();
                        report.repaired.push_back(label);
                        progress.Current(1, 1);
                        break;
                    } catch (const CRepairError& e) {
                        failure = e.message;
                        wrongAnswer = e.wrongAnswer;
                    } catch (const nym::CHttpException& e) {
                        failure = e.m_text;
                        if (e.m_error == nym::CHttpException::timeout &&
                            ++timeouts <= kRepairTimeoutRetries) {
                            nymLog::LogWarning(LOG_RECORD, "patch", "repair of %s: %s; asked again",
                                               label.c_str(), failure.c_str());
                            continue;
                        }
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
