/*
 * Checks the installed game against the release table of its installed revision, fetched from the
 * patch server, and can fetch damaged parts back. VerifyInstallationRun opens the connection, sets
 * up sources and the release, fetches the table, checks and prints each finding on standard output
 * and in the log. With repair it then repairs and checks again, and the second check picks the
 * exit status. RecordDamagedPack and HealDamagedPacks share a list file in the installation
 * folder: a failed update appends a damaged pack archive's path, and the next run checks and
 * repairs only the archives listed there.
 */
#include "VerifyRun.h"

#include "Config.h"
#include "FrontEnd.h"
#include "Install.h"
#include "Option.h"
#include "Repair.h"
#include "UpdateRun.h"
#include "Verify.h"
#include "log/Log.h"
#include "platform/File.h"

#include "source/PackFormat.h"

#include <cstdio>
#include <set>

static const char kLogSource[] = "Repair";

namespace {

// The table is downloaded under this name in the installation folder, parsed, then deleted again.
constexpr char kLocalTable[] = "updater.release_table.txt";
// Scratch folder under the installation folder, handed to RepairInstallation for its work.
constexpr char kScratch[] = "updater_repair/";
// One archive path per line, relative to the installation folder when it lies inside it; the same
// path may appear more than once.
constexpr char kHealList[] = "updater.heal.txt";

// Shows the Checking status with the table's revision (revision 42 gives "rev 42"), then verifies
// the installation folder, forwarding each byte count to the run's current progress.
VerifyReport Check(CUpdateRun& run, const CReleaseTable& table) {
    run.SetStatus(ConfigText("Checking"), "rev " + std::to_string(table.revision));
    return VerifyInstallation(table, InstallFolder(), [&run](uint64_t done, uint64_t total) {
        run.SetCurrentProgress(done, total);
    });
}

// The format must take exactly one %s; the same line goes to standard output and to the log as a
// notice.
void Print(const char* format, const std::string& text) {
    std::printf(format, text.c_str());
    nymLog::LogNotice(LOG_RECORD, "patch", format, text.c_str());
}

// The installed revision's table from the server, signed when a key is
// configured (a signed run ends on a bad one); nullopt when there is none.
std::optional<CReleaseTable> FetchInstalledTable(CUpdateRun& run) {
    // A revision of 0 or less skips the fetch, so the result is nullopt and a warning is logged.
    const int revision = ReadRevision();
    const std::string tableName = ReleaseTableName(static_cast<uint32_t>(revision));
    std::optional<CReleaseTable> table;
    if (revision > 0 && run.FetchList(tableName, kLocalTable)) {
        const auto data = nym::ReadWholeFile(InstallPath(kLocalTable));
        table = CReleaseTable::Parse(std::string(data.begin(), data.end()));
    }
    // Deleted on every path, whether the fetch or the parse worked or not.
    nym::DeleteFile(InstallPath(kLocalTable));
    // A table naming another revision is dropped: installed 42 with a table for 41 gives nullopt.
    if (table && table->revision != static_cast<uint32_t>(revision))
        table.reset();
    if (!table)
        nymLog::LogWarning(LOG_RECORD, "patch",
                           "no release table %s for the installed revision %d on the server",
                           tableName.c_str(), revision);
    return table;
}

} // namespace

// rfind at position 0 is a prefix test: a path under the installation folder is stored relative,
// any other path as given.
void RecordDamagedPack(const std::string& path) {
    std::string rel = path;
    if (rel.rfind(InstallFolder(), 0) == 0)
        rel = rel.substr(InstallFolder().size());
    std::string list;
    if (nym::FileExists(InstallPath(kHealList))) {
        const auto data = nym::ReadWholeFile(InstallPath(kHealList));
        list.assign(data.begin(), data.end());
    }
    // The whole list is rewritten with the new line appended, in one atomic write.
    try {
        nym::WriteFileAtomic(InstallPath(kHealList), list + rel + "\n");
    } catch (const nym::CFileException&) {
        // Without the record the next start fails the same way; nothing worse.
    }
}

// Does nothing when no list exists; the list is read before the table is fetched.
void HealDamagedPacks(CUpdateRun& run) {
    if (!nym::FileExists(InstallPath(kHealList)))
        return;
    const auto data = nym::ReadWholeFile(InstallPath(kHealList));
    std::set<std::string> recorded;
    std::string line;
    // The appended newline ends a last line that has none; empty lines are skipped, and names are
    // lowercased, so a set lookup matches regardless of case and collapses duplicates.
    for (char c : std::string(data.begin(), data.end()) + "\n") {
        if (c != '\n') {
            line += c;
        } else if (!line.empty()) {
            recorded.insert(nymfile::ToLower(line));
            line.clear();
        }
    }
    const auto table = FetchInstalledTable(run);
    if (!table)
        return; // the update fails as before, and says why in the log
    // Only the recorded pack archives: the rest of the installation is not read.
    CReleaseTable packs;
    packs.revision = table->revision;
    for (const auto& [name, entries] : table->packs)
        if (recorded.count(nymfile::ToLower(name)))
            packs.packs[name] = entries;
    VerifyReport report = Check(run, packs);
    // Only damage is wanted here; the extras list is emptied and never printed.
    report.extras.clear();
    for (const Damage& d : report.damage)
        Print("self-heal: %s\n", d.Describe());
    const RepairReport repaired =
        RepairInstallation(run, packs, report.damage, InstallFolder(), InstallPath(kScratch));
    for (const std::string& name : repaired.repaired)
        Print("self-heal: repaired %s\n", name);
    for (const std::string& failed : repaired.failed)
        Print("self-heal: repair failed: %s\n", failed);
    // The list is kept when any repair failed or an archive could not be repaired, so the next run
    // tries it again.
    if (repaired.failed.empty() && repaired.notRepairable.empty())
        nym::DeleteFile(InstallPath(kHealList));
}

int VerifyInstallationRun(CUpdateRun& run, bool repair) {
    // A repair writes where an interrupted run may have left staging files.
    if (repair)
        run.CleanUpStagingFiles();
    // SystemErrorExit ends the process, so nothing below runs without a connection.
    if (!run.OpenConnection(ConfigText("Revisions")))
        SystemErrorExit("VerifyInstallationRun()");
    run.SetUpSources();
    run.SetStatus(ConfigText("Prepairing"), "");
    run.FetchRelease();
    const auto table = FetchInstalledTable(run);
    // Without a table nothing can be checked: the connection is closed and the status is
    // kVerifyFailed.
    if (!table) {
        std::fprintf(stderr, "no release table for the installed revision %d on the server\n",
                     ReadRevision());
        run.CloseConnection();
        return kVerifyFailed;
    }
    VerifyReport report = Check(run, *table);
    for (const Damage& d : report.damage)
        Print("%s\n", d.Describe());
    for (const std::string& extra : report.extras)
        Print("extra (left alone): %s\n", extra);
    // snprintf cuts a summary longer than the buffer rather than overflowing it.
    char summary[160];
    std::snprintf(summary, sizeof summary, "%zu damaged, %llu bytes read", report.damage.size(),
                  static_cast<unsigned long long>(report.bytesRead));
    Print("verify: %s\n", summary);
    // Without repair, or with nothing damaged, the first check alone picks the status.
    if (!repair || report.damage.empty()) {
        run.CloseConnection();
        return report.damage.empty() ? kVerifyIntact : kVerifyDamaged;
    }
    const RepairReport repaired =
        RepairInstallation(run, *table, report.damage, InstallFolder(), InstallPath(kScratch));
    // Closed before the printing and the second check, which reads the installation folder.
    run.CloseConnection();
    for (const std::string& name : repaired.repaired)
        Print("repaired: %s\n", name);
    for (const std::string& name : repaired.notRepairable)
        Print("not repairable, reinstall: %s\n", name);
    for (const std::string& line : repaired.failed)
        Print("repair failed: %s\n", line);
    std::snprintf(summary, sizeof summary, "fetched %llu bytes of %llu bytes of whole archives%s",
                  static_cast<unsigned long long>(repaired.fetched),
                  static_cast<unsigned long long>(repaired.wholeSize),
                  repaired.serverIgnoredRanges ? " (the server ignores byte ranges)" : "");
    Print("repair: %s\n", summary);
    // What the repair wrote is checked like the rest.
    const VerifyReport after = Check(run, *table);
    for (const Damage& d : after.damage)
        Print("still %s\n", d.Describe());
    if (after.damage.empty())
        return kVerifyIntact;
    // When damage remains after the repair, kVerifyReinstall is chosen if any archive was not
    // repairable, else kVerifyDamaged: two damaged, one repaired and one not repairable gives 3.
    return repaired.notRepairable.empty() ? kVerifyDamaged : kVerifyReinstall;
}
