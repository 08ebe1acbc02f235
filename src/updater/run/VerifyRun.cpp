#include "updater/run/VerifyRun.h"

#include "log/Log.h"
#include "platform/File.h"
#include "source/PackFormat.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/app/Revision.h"
#include "updater/formats/FileNames.h"
#include "updater/repair/DamagedPacks.h"
#include "updater/repair/Repair.h"
#include "updater/repair/Verify.h"
#include "updater/run/UpdateRun.h"

#include <cstdio>
#include <set>

static const char kLogSource[] = "Repair";

namespace {

// The total bar: where each part of a repair begins and ends.
constexpr int kCheckEnd = 40;  // the first check
constexpr int kRepairEnd = 60; // the fetches; the check of what they wrote follows

// One check of the installation; the total bar moves from "from" to "to" with it.
VerifyReport Check(CUpdateRun& run, const CReleaseTable& table, int from = 0, int to = 0) {
    CRunPoster& poster = run.Poster();
    poster.SetStatus(ConfigText("Checking"), "rev " + std::to_string(table.revision));
    poster.PostTotalPercent(from);
    return VerifyInstallation(
        table, InstallFolder(), [&poster, from, to](uint64_t done, uint64_t total) {
            poster.SetCurrentProgress(done, total);
            poster.PostCount(done, total, nym::IProgress::Unit::bytes);
            if (to > from && total > 0)
                poster.PostTotalPercent(from + static_cast<int>((to - from) * done / total));
        });
}

void Print(const std::string& line) {
    FrontEnd().PrintLine(line);
    nymLog::LogNotice(LOG_RECORD, "patch", "%s", line.c_str());
}

// A result line, printed and kept for the window's box.
void Report(VerifyOutcome& outcome, const std::string& line) {
    Print(line);
    outcome.lines.push_back(line);
}

// The installed revision's table from the server, signed when a key is
// configured (a signed run ends on a bad one); nullopt when there is none.
std::optional<CReleaseTable> FetchInstalledTable(CUpdateRun& run) {
    const uint32_t revision = ReadRevision();
    const std::string tableName = ReleaseTableName(revision);
    std::optional<CReleaseTable> table;
    if (revision > 0 && run.FetchList(tableName, kLocalTableName))
        table = CReleaseTable::Parse(nym::ReadWholeText(InstallPath(kLocalTableName)));
    nym::DeleteFile(InstallPath(kLocalTableName));
    if (table && table->revision != revision)
        table.reset();
    if (!table)
        nymLog::LogWarning(LOG_RECORD, "patch",
                           "no release table %s for the installed revision %u on the server",
                           tableName.c_str(), revision);
    return table;
}

// The repair of the given damage through the run's sources and applier.
RepairReport Repair(CUpdateRun& run, const CReleaseTable& table,
                    const std::vector<Damage>& damage) {
    return RepairInstallation(run.Sources(), run.Applier(), run.Progress(), table, damage,
                              InstallFolder(), InstallPath(kRepairScratchFolder));
}

} // namespace

void HealDamagedPacks(CUpdateRun& run) {
    if (!nym::FileExists(InstallPath(kHealListName)))
        return;
    const std::set<std::string> recorded = ReadDamagedPacks(InstallPath(kHealListName));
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
    report.extras.clear();
    for (const Damage& d : report.damage)
        Print("self-heal: " + d.Describe());
    const RepairReport repaired = Repair(run, packs, report.damage);
    for (const std::string& name : repaired.repaired)
        Print("self-heal: repaired " + name);
    for (const std::string& failed : repaired.failed)
        Print("self-heal: repair failed: " + failed);
    if (repaired.failed.empty() && repaired.notRepairable.empty())
        nym::DeleteFile(InstallPath(kHealListName));
}

VerifyOutcome VerifyAndRepair(CUpdateRun& run, bool repair) {
    VerifyOutcome outcome;
    // A repair writes where an interrupted run may have left staging files.
    if (repair)
        run.CleanUpStagingFiles();
    run.OpenConfiguredConnection();
    run.SetUpSources();
    run.SetStatus(ConfigText("Prepairing"), "");
    run.Poster().PostTotalPercent(0);
    run.SetCurrentProgress(0, 0);
    run.FetchRelease();
    const auto table = FetchInstalledTable(run);
    if (!table) {
        // A server that cannot be reached at all is told as such: the
        // player checks the connection rather than the installation.
        const std::string why =
            run.ServerAnswers()
                ? "no release table for the installed revision " + std::to_string(ReadRevision()) +
                      " on the server"
                : NumberedText(ConfigText("FailedConnectServer"), kConnectServerCheck);
        std::fprintf(stderr, "%s\n", why.c_str());
        outcome.lines.push_back(why);
        run.CloseConnection();
        return outcome;
    }
    VerifyReport report = Check(run, *table, 0, repair ? kCheckEnd : 100);
    for (const Damage& d : report.damage)
        Print(d.Describe());
    for (const std::string& extra : report.extras)
        Print("extra (left alone): " + extra);
    char summary[160];
    std::snprintf(summary, sizeof summary, "%zu damaged, %llu bytes read", report.damage.size(),
                  static_cast<unsigned long long>(report.bytesRead));
    Print(std::string("verify: ") + summary);
    if (!repair || report.damage.empty()) {
        run.CloseConnection();
        run.Poster().PostTotalPercent(100);
        outcome.status = report.damage.empty() ? kVerifyIntact : kVerifyDamaged;
        return outcome;
    }
    run.Poster().PostTotalPercent(kCheckEnd);
    const RepairReport repaired = Repair(run, *table, report.damage);
    // What the repair staged is settled now, kept or deleted.
    run.StagingRecord().Clear();
    run.CloseConnection();
    outcome.repairRan = true;
    for (const std::string& name : repaired.repaired)
        Report(outcome, "repaired: " + name);
    for (const std::string& name : repaired.notRepairable)
        Report(outcome, "not repairable, reinstall: " + name);
    for (const std::string& line : repaired.failed)
        Report(outcome, "repair failed: " + line);
    std::snprintf(summary, sizeof summary, "fetched %llu bytes of %llu bytes of whole archives%s",
                  static_cast<unsigned long long>(repaired.fetched),
                  static_cast<unsigned long long>(repaired.wholeSize),
                  repaired.serverIgnoredRanges ? " (the server ignores byte ranges)" : "");
    Report(outcome, std::string("repair: ") + summary);
    // What the repair wrote is checked like the rest.
    const VerifyReport after = Check(run, *table, kRepairEnd, 100);
    for (const Damage& d : after.damage)
        Report(outcome, "still " + d.Describe());
    run.Poster().PostTotalPercent(100);
    if (after.damage.empty())
        outcome.status = kVerifyIntact;
    else
        outcome.status = repaired.notRepairable.empty() ? kVerifyDamaged : kVerifyReinstall;
    return outcome;
}

void RepairAndTell(CUpdateRun& run) {
    const VerifyOutcome outcome = VerifyAndRepair(run, true);
    std::string text;
    IFrontEnd::Icon icon = IFrontEnd::IconExclamation;
    switch (outcome.status) {
    case kVerifyIntact:
        icon = IFrontEnd::IconInformation;
        text = outcome.repairRan ? ConfigTextOrDefault("RepairDone")
                                 : ConfigTextOrDefault("RepairIntact");
        break;
    case kVerifyReinstall:
        text = ConfigTextOrDefault("RepairReinstall");
        break;
    default:
        text = ConfigTextOrDefault("RepairFailed");
        break;
    }
    // The lines that say what was done, as the terminal prints them; a long
    // list is cut so that the box fits the screen.
    constexpr size_t kShownLines = 12;
    if (!outcome.lines.empty())
        text += "\n";
    for (size_t i = 0; i < outcome.lines.size(); ++i) {
        const size_t rest = outcome.lines.size() - i;
        if (i + 1 == kShownLines && rest > 2) {
            // The summary of the fetches is the last line: it always shows.
            text += "\n... " + std::to_string(rest - 1) + " more\n" + outcome.lines.back();
            break;
        }
        text += "\n" + outcome.lines[i];
    }
    // The bars stay full after a repair, whatever its outcome: empty bars
    // under Start would read as nothing installed.
    run.Poster().PostTotalPercent(100);
    run.SetCurrentProgress(100, 100);
    run.SetStatus(ConfigText("Complete"), "");
    FrontEnd().MessageBox(text, AppTitle(), icon, IFrontEnd::ButtonsOk);
}
