// kestrane-tool mkpatch OLD NEW SERVER --revision N [--prepare] [--dry-run]
//                       [--full-archive] [--force] [--deltas [--delta-level L]]
//                       [--sign SECRET [--sign SECRET]... [--expires DAYS] [--product NAME]]:
// the patch of revision N that turns the installation tree OLD into NEW,
// written into the server folder with its list lines and release table,
// its binary deltas against the previous revision in the lists (deltas/N.zip
// and deltas/N.txt),
// and the signed release manifest of the folder.
#include "Commands.h"
#include "DeltaBuilder.h"
#include "FileFacts.h"
#include "GuardedImpl.h"
#include "OptionValues.h"
#include "PackPlan.h"
#include "ReleaseSigning.h"
#include "ServerLists.h"
#include "SplitArchive.h"
#include "TableBuilder.h"
#include "TreeFiles.h"
#include "TreeListing.h"
#include "delta/Delta.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "updater/apply/Applier.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/ReleaseManifest.h"
#include "updater/formats/RevisionLists.h"
#include "zip/ZipArchive.h"
#include "zip/ZipRawCopy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool IsPack(const std::string& rel) {
    return nymfile::IsPackArchiveName(rel);
}

// A refusal of the zip layer ends the patch with its reason.
void Check(bool done, const char* what, const std::string& name) {
    if (!done)
        throw std::runtime_error(what + (": " + name));
}

std::string Backslashes(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// Pack archives are enciphered and deflated already: they go in stored,
// where deflating them again would cost time and gain nothing. Stored, they
// also lie in one piece in the patch, where a repair finds their entries by
// byte ranges.
// Returns the size and SHA-256 of the bytes it wrote.
FileFacts AddFile(CZipArchive& zip, const std::string& name, const std::string& path) {
    CZipFileHeader header;
    header.SetName(Backslashes(name));
    Check(zip.BeginNewEntry(header, IsPack(name) ? 0 : -1, path.c_str()),
          "the patch archive (full, or the file is missing) refused", path);
    nym::CFile in(path, nym::CFile::modeRead);
    std::vector<char> buffer(nym::kCopyBufferSize);
    nym::CSha256 hash;
    FileFacts written;
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;) {
        Check(zip.WriteNewEntry(buffer.data(), static_cast<uint32_t>(n)), "writing refused", path);
        hash.Update(buffer.data(), n);
        written.size += n;
    }
    Check(zip.EndNewEntry(), "finishing refused", path);
    written.sha256 = hash.Final();
    return written;
}

// "--delta-level L": one of zstd's levels the deltas are made at.
std::optional<int> ReadDeltaLevelOption(const std::string& text) {
    const std::optional<uint64_t> level = ReadWholeNumber(text);
    if (!level || *level < static_cast<uint64_t>(nym::kDeltaLevelMin) ||
        *level > static_cast<uint64_t>(nym::kDeltaLevelMax)) {
        std::fprintf(stderr, "--delta-level %s: a whole number from %d to %d\n", text.c_str(),
                     nym::kDeltaLevelMin, nym::kDeltaLevelMax);
        return std::nullopt;
    }
    return static_cast<int>(*level);
}

// The scratch folder of the deltas, removed with what is left in it.
class CScratchFolder {
public:
    explicit CScratchFolder(std::string path) : m_path(std::move(path)) {
        if (!nym::MakeFreshFolder(m_path))
            throw std::runtime_error("cannot make the folder " + m_path);
    }
    ~CScratchFolder() { nym::DeleteTree(m_path); }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Names by their lower-case form: players' launchers find installed files
// without regard to letter case, so data/Thing stands in the way of
// data/thing/inner.txt as data/thing does.
using CaseBlindNames = std::map<std::string, std::string>;

// The first of files whose name is a folder above name (data/thing for
// data/thing/inner.txt, in any letter case), or nullptr.
const std::string* FileAbove(const CaseBlindNames& files, const std::string& name) {
    const std::string lower = nym::ToLower(name);
    for (size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1))
        if (const auto it = files.find(lower.substr(0, slash)); it != files.end())
            return &it->second;
    return nullptr;
}

// Refuses a name that is a file on one side and a folder on the other:
// patches cannot delete, so on players' machines the old file (or folder)
// would stay in the way of the new one and fail every update. Refuses two
// names of NEW that differ only in letter case too, which players'
// launchers would write to one file. Says which.
bool RefuseFileFolderSwaps(const std::vector<std::string>& oldFiles,
                           const std::vector<std::string>& newFiles) {
    bool refused = false;
    const auto byLower = [&](const std::vector<std::string>& files, bool tellTwins) {
        CaseBlindNames names;
        for (const std::string& rel : files) {
            const auto [it, added] = names.emplace(nym::ToLower(rel), rel);
            if (!added && tellTwins && it->second != rel) {
                std::fprintf(stderr,
                             "%s and %s differ only in letter case in NEW: refused, since "
                             "players' launchers take them for one file; rename one\n",
                             it->second.c_str(), rel.c_str());
                refused = true;
            }
        }
        return names;
    };
    const CaseBlindNames olds = byLower(oldFiles, false);
    const CaseBlindNames news = byLower(newFiles, true);
    std::set<std::string> told;
    const auto tell = [&](const CaseBlindNames& files, const std::string& rel, bool becameFolder) {
        const std::string* file = FileAbove(files, rel);
        if (!file || !told.insert(*file).second)
            return;
        const std::string folder = "a folder holding " + rel;
        std::fprintf(stderr,
                     "%s: %s in OLD, %s in NEW: refused, since patches cannot delete and the "
                     "old %s would stay in the way on players' machines, failing every update; "
                     "give the new %s another name\n",
                     file->c_str(), becameFolder ? "a file" : folder.c_str(),
                     becameFolder ? folder.c_str() : "a file", becameFolder ? "file" : "folder",
                     becameFolder ? "folder" : "file");
    };
    for (const std::string& rel : newFiles)
        tell(olds, rel, true);
    for (const std::string& rel : oldFiles)
        tell(news, rel, false);
    return refused || !told.empty();
}

// Why revision N cannot be made in the folder, empty when it can. A
// revision is made once: launchers, and the caches before them, may hold
// its files, and a player who installed it would never get it made again.
std::string MadeBefore(const std::string& server, const std::string& serverArg, uint32_t revision) {
    const std::string number = std::to_string(revision);
    std::string found;
    for (const std::string& name :
         {RevisionEntry{1, revision, 0}.FileName(), RevisionEntry{0, revision, 1}.FileName(),
          ReleaseTableName(revision), DeltaArchiveName(revision), DeltaIndexName(revision)})
        if (found.empty() && nym::FileExists(server + name))
            found = server + name + " exists already";
    const auto listed = [&](const char* list) {
        const auto revisions = ListedRevisions(server, list);
        return std::find(revisions.begin(), revisions.end(), revision) != revisions.end();
    };
    const std::string what = found.empty() ? "revision " + number + " is listed already" : found;
    if (listed(kPreparedList))
        return what + ": it is prepared; release it with kestrane-tool release " + serverArg + " " +
               number + ", or withdraw it first to make it again (see the publisher's guide)";
    if (listed(kHistoryList)) {
        uint32_t highest = revision;
        for (const char* list : {kHistoryList, kPreparedList})
            for (const uint32_t r : ListedRevisions(server, list))
                highest = std::max(highest, r);
        return what +
               ": it is released, and players who installed it would never get it made "
               "again (--force or not); publish the change as revision " +
               std::to_string(highest + 1);
    }
    if (!found.empty())
        return found + ": left by an earlier making of revision " + number +
               " that the lists do not name; remove " + number + ".zip, " + number +
               ".z*, tables/" + number + ".txt and deltas/" + number +
               ".* to make it again (see the publisher's guide)";
    return {};
}

} // namespace

int MkpatchCommand(const Args& given) {
    Args args = given;
    std::string revisionText, volumeText, expiresText, product, deltaLevelText;
    bool prepare = false, dryRun = false, fullArchive = false, force = false;
    TakeOption(args, "--revision", &revisionText);
    const std::vector<std::string> keyPaths = TakeOptions(args, "--sign");
    const bool sign = !keyPaths.empty();
    const bool expiryGiven = TakeOption(args, "--expires", &expiresText);
    // The product line binds a release to the launchers whose Product it names.
    const bool productGiven = TakeOption(args, "--product", &product);
    double expiresDays = 0;
    if (expiryGiven && !sign)
        return kUsage;
    if (productGiven &&
        (!sign || product.empty() || product.find_first_of(" \t\r\n") != std::string::npos)) {
        std::fprintf(stderr, "--product \"%s\": %s\n", product.c_str(),
                     !sign ? "only a signed release names its product (give --sign)"
                           : "a name without blanks is needed");
        return kExitFailed;
    }
    if (!ReadExpiryDays(expiresText, expiryGiven, &expiresDays))
        return kExitFailed;
    const bool split = TakeOption(args, "--volume-size", &volumeText);
    uint64_t volumeSize = 0;
    if (split) {
        const std::optional<uint64_t> size = ReadVolumeSizeOption(volumeText);
        if (!size)
            return kExitFailed;
        volumeSize = *size;
    }
    // Binary deltas against the previous revision, on request: they cost
    // the publisher time for what players save.
    const bool deltaLevelGiven = TakeOption(args, "--delta-level", &deltaLevelText);
    int deltaLevel = nym::kDeltaLevelDefault;
    if (deltaLevelGiven) {
        const std::optional<int> level = ReadDeltaLevelOption(deltaLevelText);
        if (!level)
            return kExitFailed;
        deltaLevel = *level;
    }
    bool followLinks = false, deltas = false;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--prepare" || *it == "--dry-run" || *it == "--full-archive" ||
            *it == "--force" || *it == "--follow-links" || *it == "--deltas") {
            (*it == "--prepare"        ? prepare
             : *it == "--dry-run"      ? dryRun
             : *it == "--force"        ? force
             : *it == "--follow-links" ? followLinks
             : *it == "--deltas"       ? deltas
                                       : fullArchive) = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (args.size() != 3 || revisionText.empty() || (deltaLevelGiven && !deltas))
        return kUsage;
    const std::optional<uint32_t> revisionRead = ReadRevisionOption(revisionText);
    if (!revisionRead)
        return kExitFailed;
    const uint32_t revision = *revisionRead;
    const std::string deltaArchive = DeltaArchiveName(revision);
    const std::string deltaIndex = DeltaIndexName(revision);
    const std::string oldRoot = args[0] + "/", newRoot = args[1] + "/", server = args[2] + "/";
    if (!nym::IsDirectory(newRoot)) {
        std::fprintf(stderr, "%s: no such folder\n", newRoot.c_str());
        return kExitFile;
    }
    return Guarded([&] {
        // What NEW holds that cannot travel is told before any work: links
        // that would publish files from outside NEW are refused.
        const TreeListing listing = ListTree(newRoot, followLinks);
        for (const SkippedEntry& skipped : listing.skipped)
            std::printf("%s: %s\n", skipped.name.c_str(), skipped.why.c_str());
        for (const SkippedEntry& link : listing.linksOutside)
            std::fprintf(stderr,
                         "%s: a link to %s, outside NEW: refused (--follow-links ships what it "
                         "points at)\n",
                         link.name.c_str(), link.why.c_str());
        if (!listing.linksOutside.empty())
            return kExitFailed;
        std::error_code noOld;
        if (fs::equivalent(oldRoot, newRoot, noOld))
            std::fprintf(stderr, "warning: OLD and NEW are the same folder: the patch changes "
                                 "nothing\n");
        // A dry run builds the patch in the temporary folder: nothing appears
        // in the server folder.
        const std::string scratch = dryRun ? fs::temp_directory_path().string() +
                                                 "/kestrane-mkpatch-" + std::to_string(getpid()) +
                                                 ".zip"
                                           : server + "." + revisionText + ".zip.part";
        const std::string patch = server + revisionText + ".zip";
        // A dry run refuses what the real run would refuse.
        if (const std::string made = MadeBefore(server, args[2], revision); !made.empty()) {
            std::fprintf(stderr, "%s\n", made.c_str());
            return kExitFailed;
        }
        if (!AcceptRevisionOrder(server, revision, false, force))
            return kExitFailed;
        const std::string manifestPath = server + kManifestName;
        // Launchers bound to the folder's product would refuse every release
        // of another one: a change of product is said, not slipped in.
        if (productGiven && nym::FileExists(manifestPath)) {
            const auto old = CReleaseManifest::Parse(nym::ReadWholeText(manifestPath));
            if (old && !old->product.empty() && old->product != product) {
                std::fprintf(stderr,
                             "%s is bound to product \"%s\": launchers with Product=\"%s\" "
                             "would refuse a release of \"%s\"%s\n",
                             args[2].c_str(), old->product.c_str(), old->product.c_str(),
                             product.c_str(),
                             force ? " (--force: changed)" : " (--force changes it)");
                if (!force)
                    return kExitFailed;
            }
        }
        if (!dryRun && !sign && nym::FileExists(manifestPath)) {
            // Launchers with the release key would refuse the changed lists.
            std::fprintf(stderr,
                         "%s is signed (%s): give --sign SECRET, or move the manifest and its "
                         "signatures away to serve it unsigned\n",
                         args[2].c_str(), kManifestName);
            return kExitFailed;
        }
        // The signing is checked and the keys read before the long work, so
        // a missing file or a wrong password costs nothing and changes nothing.
        SecretKeys keys;
        if (sign && !dryRun &&
            (!CanWriteReleaseManifest(manifestPath, {kHistoryList, kPreparedList, kPackList,
                                                     deltaArchive, deltaIndex}) ||
             !LoadSecretKeys(keyPaths, &keys)))
            return kExitFailed;
        // With the previous revision's table, OLD's files are not read.
        const std::optional<CReleaseTable> previous = LoadPreviousTable(server, revision);
        // Without that table OLD is read: it must be there.
        if (!previous && !nym::IsDirectory(oldRoot)) {
            std::fprintf(stderr, "%s: no such folder (and no release table stands for it)\n",
                         oldRoot.c_str());
            return kExitFile;
        }
        CReleaseTable table;
        table.revision = revision;
        if (previous)
            table.fullArchives = previous->fullArchives;
        const std::string carrier = revisionText + ".zip";
        std::vector<std::string> newFiles = listing.files;
        // Every launcher refuses a patch that would write its own files; a
        // signed release may carry the configuration (a key change).
        std::erase_if(newFiles, [&](const std::string& rel) {
            if (!IsLauncherOwned(rel, sign))
                return false;
            std::printf("left out, the launcher's own: %s%s\n", rel.c_str(),
                        IsLauncherOwned(rel, true) ? "" : " (only a signed release carries it)");
            return true;
        });
        std::vector<std::string> oldFiles;
        if (previous) {
            for (const auto& [rel, file] : previous->files)
                oldFiles.push_back(rel);
            for (const auto& [rel, entries] : previous->packs)
                oldFiles.push_back(rel);
        } else {
            oldFiles = FilesBelow(oldRoot);
        }
        if (RefuseFileFolderSwaps(oldFiles, newFiles))
            return kExitFailed;
        if (!dryRun)
            nym::CreateDirectories(server + kPackListFolder);
        const auto existedBefore = [&](const std::string& rel) {
            return previous ? previous->files.count(rel) || previous->packs.count(rel)
                            : nym::FileExists(oldRoot + rel);
        };
        // Plain files are hashed (and without a table compared with OLD's)
        // and pack archives planned on other threads, ahead of the loop that
        // writes the patch.
        std::vector<CFileFactsPool::Job> jobs;
        std::vector<PackJob> packJobs;
        for (const std::string& rel : newFiles)
            if (!IsPack(rel))
                jobs.push_back({newRoot + rel, previous ? std::string() : oldRoot + rel});
            else
                packJobs.push_back({rel, newRoot + rel, oldRoot + rel, existedBefore(rel)});
        CPackPlanner packPlans(std::move(packJobs), previous ? &*previous : nullptr, carrier);
        size_t packIndex = 0;
        CFileFactsPool plainFacts(std::move(jobs),
                                  std::max(1u, std::thread::hardware_concurrency()));
        size_t plainIndex = 0;
        CZipArchive zip;
        zip.Open(scratch, CZipArchive::zipCreate, 0);
        int entries = 0;
        std::vector<std::string> packs, changedPacks;
        std::vector<DeltaCandidate> deltaCandidates;
        // Large trees take a while: a progress line on a terminal.
        const bool terminal = isatty(STDERR_FILENO) == 1;
        size_t compared = 0;
        for (const std::string& rel : newFiles) {
            if (terminal)
                std::fprintf(stderr, "\r\033[Kcomparing %zu/%zu: %s", ++compared, newFiles.size(),
                             rel.c_str());
            const std::string from = newRoot + rel;
            const bool existed = existedBefore(rel);
            if (IsPack(rel)) {
                packs.push_back(rel);
                auto& tableEntries = table.packs[rel];
                PackPlan plan = packPlans.Take(packIndex++);
                CZipArchive& now = *plan.now;
                tableEntries = std::move(plan.rows);
                if (!existed) {
                    std::printf("new pack archive: %s\n", rel.c_str());
                    now.Close();
                    AddFile(zip, rel, from);
                    changedPacks.push_back(rel);
                    ++entries;
                    continue;
                }
                // Only what changed travels: the launcher appends it to the installed archive.
                for (const auto& [key, entry] : plan.wasLive)
                    if (!plan.nowLive.count(key))
                        std::printf("entry removed from %s, which patches cannot carry: %s\n",
                                    rel.c_str(), entry.name.c_str());
                const std::vector<LiveEntry>& changed = plan.changed;
                if (changed.empty()) {
                    now.Close();
                    continue;
                }
                const std::string delta = scratch + ".qar";
                {
                    CZipArchive pack;
                    nymfile::CreatePackArchive(pack, delta);
                    std::vector<char> buffer(nym::kCopyBufferSize);
                    for (const LiveEntry& entry : changed) {
                        // Enciphered entries, checked whole when planned,
                        // are copied as they are stored; others are enciphered.
                        CZipFileHeader header;
                        if (now.GetEntryInfo(header, entry.index) && header.IsEncrypted()) {
                            Check(now.OpenRawEntry(entry.index), "cannot read",
                                  rel + ": " + entry.name);
                            Check(CopyRawEntry(
                                      now, header, &pack, buffer, [] { return false; }, false) ==
                                      RawCopy::done,
                                  "the delta refused", entry.name);
                            tableEntries[nymfile::NormaliseName(entry.name)] = {
                                entry.name, carrier, entry.size, entry.crc,
                                plan.hashes.at(entry.index)};
                            continue;
                        }
                        header = nymfile::NewPackEntryHeader(entry.name, time(nullptr));
                        Check(now.OpenEntry(entry.index), "cannot read", rel + ": " + entry.name);
                        Check(pack.BeginNewEntry(header, -1, nullptr), "the delta refused",
                              entry.name);
                        nym::CSha256 hash;
                        for (uint32_t n;
                             (n = now.ReadEntry(buffer.data(),
                                                static_cast<uint32_t>(buffer.size()))) > 0;) {
                            Check(pack.WriteNewEntry(buffer.data(), n), "writing refused",
                                  entry.name);
                            hash.Update(buffer.data(), n);
                        }
                        Check(pack.EndNewEntry(), "finishing refused", entry.name);
                        Check(now.CloseEntry(nullptr) == 1, "shorter than its size",
                              rel + ": " + entry.name);
                        tableEntries[nymfile::NormaliseName(entry.name)] = {
                            entry.name, carrier, entry.size, entry.crc, hash.Final()};
                    }
                    pack.Close();
                }
                now.Close();
                std::printf("pack archive %s: %zu changed entries\n", rel.c_str(), changed.size());
                AddFile(zip, rel, delta);
                nym::DeleteFile(delta);
                changedPacks.push_back(rel);
                ++entries;
            } else {
                const FileFacts& facts = plainFacts.Get(plainIndex++);
                TableFile file;
                file.size = facts.size;
                file.sha256 = facts.sha256;
                const TableFile* known = nullptr;
                if (previous)
                    if (auto k = previous->files.find(rel); k != previous->files.end())
                        known = &k->second;
                const bool same = existed && (previous ? known && known->size == file.size &&
                                                             known->sha256 == file.sha256
                                                       : facts.sameAsOld);
                file.carrier = same ? (known ? known->carrier : kNoCarrier) : carrier;
                table.files[rel] = file;
                if (!same) {
                    std::printf("%s file: %s\n", existed ? "changed" : "new", rel.c_str());
                    // The file is read twice, for the table and for the
                    // patch: both reads must agree, or a failing disk (or a
                    // file changed meanwhile) would ship a patch that does
                    // not match its own table.
                    const FileFacts written = AddFile(zip, rel, from);
                    if (written.size != facts.size || written.sha256 != facts.sha256) {
                        zip.Abort();
                        nym::DeleteFile(scratch);
                        throw std::runtime_error(rel +
                                                 ": read differently twice (a failing disk, or "
                                                 "the file changed meanwhile); no patch written");
                    }
                    ++entries;
                    if (deltas && existed) {
                        CZipFileHeader written;
                        zip.GetEntryInfo(written, static_cast<uint16_t>(zip.GetCount() - 1));
                        deltaCandidates.push_back(
                            {rel, oldRoot + rel, from, facts, written.m_comprSize, known});
                    }
                }
            }
        }
        if (terminal)
            std::fprintf(stderr, "\r\033[K");
        // A file that became an empty folder is gone as a file too (one
        // with files in it was refused above).
        for (const std::string& rel : oldFiles)
            if (!nym::FileExists(newRoot + rel) || nym::IsDirectory(newRoot + rel))
                std::printf("deleted, which patches cannot carry: %s\n", rel.c_str());
        zip.Close(true);
        const uint64_t size = fs::file_size(scratch);
        std::printf("patch %s.zip: %d entries, %llu bytes\n", revisionText.c_str(), entries,
                    static_cast<unsigned long long>(size));
        // The deltas are made beside the patch (in the temporary folder on a
        // dry run), and moved in with it.
        std::optional<CScratchFolder> deltaScratch;
        std::optional<CDeltaIndex> index;
        if (deltas) {
            deltaScratch.emplace(dryRun ? fs::temp_directory_path().string() + "/kestrane-deltas-" +
                                              std::to_string(getpid()) + "/"
                                        : server + ".deltas-" + revisionText + ".part/");
            // Revision numbers may leave gaps: the deltas start from the
            // last revision the lists offer below this one (0: the first
            // installation).
            uint32_t from = 0;
            for (const char* list : {kHistoryList, kPreparedList})
                for (const uint32_t listed : ListedRevisions(server, list))
                    if (listed < revision)
                        from = std::max(from, listed);
            index = BuildDeltas(deltaCandidates, from, revision, deltaLevel, deltaScratch->Path(),
                                deltaScratch->Path() + "deltas.zip");
            uint64_t deltaBytes = 0, fullBytes = 0;
            for (const DeltaItem& item : index->items)
                deltaBytes += item.size;
            for (const DeltaCandidate& c : deltaCandidates)
                if (index->Find(c.name))
                    fullBytes += c.fullEntrySize;
            if (index->items.empty())
                std::printf("deltas: none pays for revision %s\n", revisionText.c_str());
            else
                std::printf("deltas %s: %zu files, %llu bytes instead of %llu\n",
                            deltaArchive.c_str(), index->items.size(),
                            static_cast<unsigned long long>(deltaBytes),
                            static_cast<unsigned long long>(fullBytes));
        }
        if (dryRun) {
            nym::DeleteFile(scratch);
            return kExitOk;
        }
        // Everything from here on is undone unless the folder ends consistent.
        CFolderChanges changes;
        for (const char* list : {kHistoryList, kPreparedList, kPackList})
            changes.Keep(server + list);
        changes.Keep(server + ReleaseTableName(revision));
        if (index && !index->items.empty()) {
            // Moved in before the lists name the revision: a launcher that
            // sees it finds its deltas complete.
            nym::CreateDirectories(server + kDeltaFolder);
            if (!nym::MoveFile(deltaScratch->Path() + "deltas.zip", server + deltaArchive))
                throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno,
                                          server + deltaArchive);
            changes.Created(server + deltaArchive);
            changes.Keep(server + deltaIndex);
            nym::WriteFileAtomic(server + deltaIndex, index->Text());
        }
        if (!nym::MoveFile(scratch, patch))
            throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, patch);
        changes.Created(patch);
        std::vector<std::string> lines;
        if (split && size > volumeSize) {
            // The history names volumes as a range N.z01_K with K above 1.
            const uint64_t volume = size <= 2 * volumeSize ? size / 3 + 1 : volumeSize;
            const int volumes = SplitArchive(patch, volume);
            for (int v = 1; v <= volumes; ++v)
                changes.Created(server +
                                RevisionEntry{0, revision, static_cast<uint32_t>(v)}.FileName());
            char range[64];
            std::snprintf(range, sizeof range, "%s.z01_%02d", revisionText.c_str(), volumes);
            std::vector<RevisionEntry> named;
            if (!ParseHistoryLine(range, 0, &named) ||
                named.size() != static_cast<size_t>(volumes)) {
                // The line must read back as the volumes just written.
                std::fprintf(stderr,
                             "the history list cannot name %s; choose another revision number "
                             "or volume size\n",
                             range);
                for (int v = 1; v <= volumes; ++v)
                    nym::DeleteFile(
                        server + RevisionEntry{0, revision, static_cast<uint32_t>(v)}.FileName());
                nym::DeleteFile(patch);
                return kExitFailed;
            }
            std::printf("split into %d volumes of %llu bytes and %s.zip\n", volumes,
                        static_cast<unsigned long long>(volume), revisionText.c_str());
            lines.push_back(range);
        }
        lines.push_back(revisionText + ".zip");
        AppendLines(server + (prepare ? kPreparedList : kHistoryList), lines);
        if (!prepare) {
            WritePackList(server, revisionText, packs, changedPacks);
        }
        // Launchers fetch all three lists: a list with nothing in it yet is an empty file.
        for (const char* name : {kHistoryList, kPreparedList})
            if (!nym::FileExists(server + name))
                nym::WriteFileAtomic(server + name, "");
        if (!nym::FileExists(server + kPackList))
            nym::WriteFileAtomic(server + kPackList, "");
        if (fullArchive) {
            // Everything of NEW in one archive, for repairs of what no patch carries.
            const std::string fullName = "full-" + revisionText + ".zip";
            CZipArchive full;
            changes.Keep(server + fullName);
            full.Open(server + "." + fullName + ".part", CZipArchive::zipCreate, 0);
            for (const std::string& rel : newFiles)
                AddFile(full, rel, newRoot + rel);
            full.Close(true);
            if (!nym::MoveFile(server + "." + fullName + ".part", server + fullName))
                throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno,
                                          server + fullName);
            CarryRestIn(table, fullName);
            std::printf("full archive %s\n", fullName.c_str());
        }
        WriteReleaseTable(server, table);
        if (sign && !WriteReleaseManifest(manifestPath, keys, expiresDays, product))
            return kExitFailed;
        changes.Commit();
        return kExitOk;
    });
}
