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

#include <cstdio>

static const char kLogSource[] = "Repair";

namespace {

constexpr char kLocalTable[] = "updater.release_table.txt";
constexpr char kScratch[] = "updater_repair/";

VerifyReport Check(CUpdateRun& run, const CReleaseTable& table) {
    run.SetStatus("Verifying", "rev " + std::to_string(table.revision));
    return VerifyInstallation(table, InstallFolder(), [&run](uint64_t done, uint64_t total) {
        run.SetCurrentProgress(done, total);
    });
}

void Print(const char* format, const std::string& text) {
    std::printf(format, text.c_str());
    nymLog::LogNotice(LOG_RECORD, "patch", format, text.c_str());
}

} // namespace

int VerifyInstallationRun(CUpdateRun& run, bool repair) {
    // A repair writes where an interrupted run may have left staging files.
    if (repair)
        run.CleanUpStagingFiles();
    if (!run.OpenConnection(ConfigText("Revisions")))
        SystemErrorExit("VerifyInstallationRun()");
    run.SetUpSources();
    run.SetStatus(ConfigText("Prepairing"), "");
    run.FetchRelease();
    const int revision = ReadRevision();
    const std::string tableName = ReleaseTableName(static_cast<uint32_t>(revision));
    std::optional<CReleaseTable> table;
    if (revision > 0 && run.FetchList(tableName, kLocalTable)) {
        const auto data = nym::ReadWholeFile(InstallPath(kLocalTable));
        table = CReleaseTable::Parse(std::string(data.begin(), data.end()));
    }
    nym::DeleteFile(InstallPath(kLocalTable));
    if (!table || table->revision != static_cast<uint32_t>(revision)) {
        std::fprintf(stderr, "no release table %s for the installed revision %d on the server\n",
                     tableName.c_str(), revision);
        run.CloseConnection();
        return kVerifyFailed;
    }
    VerifyReport report = Check(run, *table);
    for (const Damage& d : report.damage)
        Print("%s\n", d.Describe());
    for (const std::string& extra : report.extras)
        Print("extra (left alone): %s\n", extra);
    char summary[160];
    std::snprintf(summary, sizeof summary, "%zu damaged, %llu bytes read", report.damage.size(),
                  static_cast<unsigned long long>(report.bytesRead));
    Print("verify: %s\n", summary);
    if (!repair || report.damage.empty()) {
        run.CloseConnection();
        return report.damage.empty() ? kVerifyIntact : kVerifyDamaged;
    }
    const RepairReport repaired =
        RepairInstallation(run, *table, report.damage, InstallFolder(), InstallPath(kScratch));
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
    return repaired.notRepairable.empty() ? kVerifyDamaged : kVerifyReinstall;
}
