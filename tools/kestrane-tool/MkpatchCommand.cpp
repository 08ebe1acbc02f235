// kestrane-tool mkpatch OLD NEW SERVER --revision N [--prepare] [--dry-run]
//                       [--full-archive] [--sign SECRET [--expires DAYS]]:
// the patch of revision N that turns the installation tree OLD into NEW,
// written into the server folder with its list lines and release table,
// and the signed release manifest of the folder.
#include "Commands.h"
#include "FileFacts.h"
#include "GuardedImpl.h"
#include "PackPlan.h"
#include "ReleaseSigning.h"
#include "SplitArchive.h"
#include "TableBuilder.h"
#include "TreeFiles.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "updater/apply/Applier.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"
#include "updater/formats/ReleaseManifest.h"
#include "updater/formats/RevisionLists.h"
#include "zip/ZipArchive.h"
#include "zip/ZipRawCopy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
void AddFile(CZipArchive& zip, const std::string& name, const std::string& path) {
    CZipFileHeader header;
    header.SetName(Backslashes(name));
    Check(zip.BeginNewEntry(header, IsPack(name) ? 0 : -1, path.c_str()),
          "the patch archive (full, or the file is missing) refused", path);
    nym::CFile in(path, nym::CFile::modeRead);
    std::vector<char> buffer(nym::kCopyBufferSize);
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;)
        Check(zip.WriteNewEntry(buffer.data(), static_cast<uint32_t>(n)), "writing refused", path);
    Check(zip.EndNewEntry(), "finishing refused", path);
}

void AppendLine(const std::string& path, const std::string& line) {
    std::string text;
    if (nym::FileExists(path)) {
        auto data = nym::ReadWholeFile(path);
        text.assign(data.begin(), data.end());
        if (!text.empty() && text.back() != '\n')
            text += '\n';
    }
    nym::WriteFileAtomic(path, text + line + "\n");
}

} // namespace

int MkpatchCommand(const Args& given) {
    Args args = given;
    std::string revisionText, volumeText, keyPath, expiresText;
    bool prepare = false, dryRun = false, fullArchive = false;
    TakeOption(args, "--revision", &revisionText);
    const bool sign = TakeOption(args, "--sign", &keyPath);
    const bool expiryGiven = TakeOption(args, "--expires", &expiresText);
    double expiresDays = 0;
    if ((expiryGiven && !sign) || !ReadExpiryDays(expiresText, &expiresDays))
        return kUsage;
    const bool split = TakeOption(args, "--volume-size", &volumeText);
    const uint64_t volumeSize = split ? std::strtoull(volumeText.c_str(), nullptr, 10) : 0;
    if (split && volumeSize < 1024) {
        std::fprintf(stderr, "--volume-size: at least 1024 bytes\n");
        return kExitFailed;
    }
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--prepare" || *it == "--dry-run" || *it == "--full-archive") {
            (*it == "--prepare" ? prepare : *it == "--dry-run" ? dryRun : fullArchive) = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    const uint32_t revision = ReadDecimal(revisionText);
    if (args.size() != 3 || revision == 0 || std::to_string(revision) != revisionText)
        return kUsage;
    const std::string oldRoot = args[0] + "/", newRoot = args[1] + "/", server = args[2] + "/";
    return Guarded([&] {
        // A dry run builds the patch in the temporary folder: nothing appears
        // in the server folder.
        const std::string scratch = dryRun ? fs::temp_directory_path().string() +
                                                 "/kestrane-mkpatch-" + std::to_string(getpid()) +
                                                 ".zip"
                                           : server + "." + revisionText + ".zip.part";
        const std::string patch = server + revisionText + ".zip";
        if (!dryRun && nym::FileExists(patch)) {
            std::fprintf(stderr, "%s exists already\n", patch.c_str());
            return kExitFailed;
        }
        // The key is read before the long work, so a wrong password costs nothing.
        nymSign::CSecretKey key;
        if (sign && !dryRun && !LoadSecretKey(keyPath, &key))
            return kExitFailed;
        if (!dryRun)
            nym::CreateDirectories(server + kPackListFolder);
        // With the previous revision's table, OLD's files are not read.
        const std::optional<CReleaseTable> previous = LoadPreviousTable(server, revision);
        CReleaseTable table;
        table.revision = revision;
        if (previous)
            table.fullArchives = previous->fullArchives;
        const std::string carrier = revisionText + ".zip";
        auto newFiles = FilesBelow(newRoot);
        // Every launcher refuses a patch that would write its own files.
        std::erase_if(newFiles, [](const std::string& rel) {
            if (!IsLauncherOwned(rel))
                return false;
            std::printf("left out, the launcher's own: %s\n", rel.c_str());
            return true;
        });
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
                    AddFile(zip, rel, from);
                    ++entries;
                }
            }
        }
        if (terminal)
            std::fprintf(stderr, "\r\033[K");
        std::vector<std::string> oldFiles;
        if (previous) {
            for (const auto& [rel, file] : previous->files)
                oldFiles.push_back(rel);
            for (const auto& [rel, entries] : previous->packs)
                oldFiles.push_back(rel);
        } else {
            oldFiles = FilesBelow(oldRoot);
        }
        // A file that became a folder is gone as a file: the launcher cannot
        // write the folder's files where the old file stays.
        for (const std::string& rel : oldFiles)
            if (!nym::FileExists(newRoot + rel) || nym::IsDirectory(newRoot + rel))
                std::printf("deleted, which patches cannot carry: %s\n", rel.c_str());
        zip.Close(true);
        const uint64_t size = fs::file_size(scratch);
        std::printf("patch %s.zip: %d entries, %llu bytes\n", revisionText.c_str(), entries,
                    static_cast<unsigned long long>(size));
        if (dryRun) {
            nym::DeleteFile(scratch);
            return kExitOk;
        }
        if (!nym::MoveFile(scratch, patch))
            throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, patch);
        std::vector<std::string> lines;
        if (split && size > volumeSize) {
            // The history names volumes as a range N.z01_K with K above 1.
            const uint64_t volume = size <= 2 * volumeSize ? size / 3 + 1 : volumeSize;
            const int volumes = SplitArchive(patch, volume);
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
        for (const std::string& line : lines)
            AppendLine(server + (prepare ? kPreparedList : kHistoryList), line);
        if (!prepare) {
            // The pack archive list: the revision line, then per pack archive
            // the revision that last changed it.
            std::map<std::string, std::string> last;
            const std::string listPath = server + kPackList;
            if (nym::FileExists(listPath)) {
                for (const std::string& line : SplitLines(nym::ReadWholeText(listPath)))
                    if (const size_t slash = line.find(".zip/"); slash != std::string::npos)
                        last[line.substr(slash + 5)] = line.substr(0, slash);
            }
            for (const std::string& rel : changedPacks)
                last[rel] = revisionText;
            std::string list = revisionText + "\n";
            for (const std::string& rel : packs)
                list += (last.count(rel) ? last[rel] : revisionText) + ".zip/" + rel + "\n";
            nym::WriteFileAtomic(listPath, list);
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
        if (sign)
            return WriteReleaseManifest(server, key, expiresDays) ? kExitOk : kExitFailed;
        if (nym::FileExists(server + kManifestName))
            std::fprintf(stderr,
                         "warning: %s%s no longer matches the lists; sign this release "
                         "(--sign) before launchers with a release key use it\n",
                         server.c_str(), kManifestName);
        return kExitOk;
    });
}
