// kestrane-tool release SERVER N [--key SECRET]... [--expires DAYS] [--force]:
// revision N, offered ahead with mkpatch --prepare, released: its lines move
// from the prepared list to the history, the pack archive list names it,
// and a signed server folder gets its manifest made anew and signed.
#include "Commands.h"
#include "GuardedImpl.h"
#include "OptionValues.h"
#include "ReleaseSigning.h"
#include "ServerLists.h"
#include "platform/File.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"
#include "updater/formats/ReleaseTable.h"
#include "updater/formats/RevisionLists.h"

#include <algorithm>
#include <cstdio>

namespace {

// The pack archive list as mkpatch would have written it for the revision,
// from its release table: every pack archive, changed where one of its
// entries travels in the revision's patch.
bool WritePackListFromTable(const std::string& server, uint32_t revision) {
    // The table is looked up by revision inside the server folder.
    const std::string tablePath = server + ReleaseTableName(revision);
    const auto table = nym::FileExists(tablePath)
                           ? CReleaseTable::Parse(nym::ReadWholeText(tablePath))
                           : std::nullopt;
    // This covers a missing table and one that cannot be parsed alike; the caller only warns and
    // keeps the old pack list.
    if (!table)
        return false;
    // The patch file name this revision's entries carry; an entry whose carrier matches travels in
    // this release.
    const std::string carrier = RevisionEntry{1, revision, 0}.FileName();
    std::vector<std::string> packs, changed;
    // Every pack archive in the table is listed, and only those with an entry in this patch are
    // marked changed to this revision.
    for (const auto& [name, entries] : table->packs) {
        packs.push_back(name);
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.second.carrier == carrier; }))
            changed.push_back(name);
    }
    WritePackList(server, std::to_string(revision), packs, changed);
    return true;
}

} // namespace

int ReleaseCommand(const Args& given) {
    // A copy, so options can be taken out and only the two positional arguments remain.
    Args args = given;
    const std::vector<std::string> keyPaths = TakeOptions(args, "--key");
    std::string expiresText;
    const bool expiryGiven = TakeOption(args, "--expires", &expiresText);
    // --force may sit anywhere; it is erased so that the count check below sees only SERVER and N.
    const auto forced = std::find(args.begin(), args.end(), "--force");
    const bool force = forced != args.end();
    if (force)
        args.erase(forced);
    double days = 0;
    // --expires without --key is a usage error, since the expiry only goes into a signed manifest.
    if (args.size() != 2 || (expiryGiven && keyPaths.empty()))
        return kUsage;
    if (!ReadExpiryDays(expiresText, expiryGiven, &days))
        return kExitFailed;
    const std::optional<uint32_t> parsed = ReadRevisionOption(args[1], "revision");
    if (!parsed)
        return kExitFailed;
    const uint32_t revision = *parsed;
    // The trailing "/" lets file names be appended directly.
    const std::string server = args[0] + "/";
    return Guarded([&] {
        std::vector<std::string> moving, staying;
        std::vector<RevisionEntry> files;
        const std::string preparedPath = server + kPreparedList;
        if (nym::FileExists(preparedPath)) {
            for (const std::string& line : SplitLines(nym::ReadWholeText(preparedPath))) {
                std::vector<RevisionEntry> entries;
                // A line belongs to this release when its first entry is revision N. Unreadable or
                // empty lines stay in the prepared list, in their order.
                const bool ours = ParseHistoryLine(line, 0, &entries) && !entries.empty() &&
                                  entries.front().revision == revision;
                (ours ? moving : staying).push_back(line);
                if (ours)
                    files.insert(files.end(), entries.begin(), entries.end());
            }
        }
        // Refused before any file changes, so a wrong N leaves the folder as it was.
        if (moving.empty()) {
            std::fprintf(stderr, "revision %u is not in %s: make it with mkpatch --prepare\n",
                         revision, preparedPath.c_str());
            return kExitFailed;
        }
        // Every patch file the moving lines name must already be in the folder, or the history
        // would name files players cannot fetch.
        for (const RevisionEntry& e : files) {
            if (!nym::FileExists(server + e.FileName())) {
                std::fprintf(stderr, "%s%s is missing: nothing was released\n", server.c_str(),
                             e.FileName().c_str());
                return kExitFailed;
            }
        }
        // As a release, this refuses an earlier revision still prepared or a history revision at
        // or above N. --force turns the refusal into a warning.
        if (!AcceptRevisionOrder(server, revision, true, force))
            return kExitFailed;
        const std::string manifestPath = server + kManifestName;
        const bool sign = !keyPaths.empty();
        // The manifest holds the lists' hashes, so changing them without signing again would leave
        // it naming stale contents.
        if (!sign && nym::FileExists(manifestPath)) {
            std::fprintf(stderr, "%s is signed (%s): give --key SECRET to sign the release\n",
                         args[0].c_str(), kManifestName);
            return kExitFailed;
        }
        SecretKeys keys;
        // Checks and key loading, with any password prompt, happen before the first write.
        if (sign && (!CanWriteReleaseManifest(manifestPath) || !LoadSecretKeys(keyPaths, &keys)))
            return kExitFailed;

        // The three lists are snapshotted, so an early return or an exception before Commit puts
        // them back.
        CFolderChanges changes;
        for (const char* list : {kHistoryList, kPreparedList, kPackList})
            changes.Keep(server + list);
        // The prepared list is rebuilt from the lines that stay, each ending in a newline; it is
        // empty when every line moved.
        std::string rest;
        for (const std::string& line : staying)
            rest += line + "\n";
        nym::WriteFileAtomic(preparedPath, rest);
        AppendLines(server + kHistoryList, moving);
        if (!WritePackListFromTable(server, revision))
            std::fprintf(stderr, "warning: no release table %s: %s left as it was\n",
                         ReleaseTableName(revision).c_str(), kPackList);
        for (const std::string& line : moving)
            std::printf("released: %s\n", line.c_str());
        // Signing comes after the lists are written because the manifest hashes their new
        // contents. A failure here returns without Commit, undoing the list changes.
        if (sign && !WriteReleaseManifest(manifestPath, keys, days))
            return kExitFailed;
        // Reached only on success; the lists as written are kept.
        changes.Commit();
        return kExitOk;
    });
}
