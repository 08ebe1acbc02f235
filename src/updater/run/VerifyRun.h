// kestrane-updater --verify and --repair: the installation checked against
// the release table of its revision (signed when a release key is
// configured), and with --repair its damage fetched back.
#pragma once

#include <string>
#include <vector>

class CUpdateRun;

// Exit statuses of --verify and --repair.
enum VerifyStatus {
    kVerifyIntact = 0,    // everything matches (after --repair: matches now)
    kVerifyFailed = 1,    // could not check: no table, no server, a fatal message
    kVerifyDamaged = 2,   // damage found (after --repair: some of it remains)
    kVerifyReinstall = 3, // damage that no archive on the server carries: reinstall
};

// What a verify or repair came to.
struct VerifyOutcome {
    int status = kVerifyFailed;
    bool repairRan = false;         // damage was found and fetched back
    std::vector<std::string> lines; // the repair's result lines, or why nothing could be checked
};

// Runs on a work thread (never the window's); prints one line per finding on
// standard output and shows its progress on the front end's bars.
VerifyOutcome VerifyAndRepair(CUpdateRun& run, bool repair);
inline int VerifyInstallationRun(CUpdateRun& run, bool repair) {
    return VerifyAndRepair(run, repair).status;
}
// The repair the window asks for: VerifyAndRepair on the idle run, its
// result in a message box.
void RepairAndTell(CUpdateRun& run);

// Self-heal. An update that fails on a damaged installed pack archive
// records it; the next run repairs the recorded archives against the table
// of the installed revision before it applies anything.
void HealDamagedPacks(CUpdateRun& run);
