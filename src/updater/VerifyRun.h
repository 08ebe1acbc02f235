// kestrane-updater --verify and --repair: the installation checked against
// the release table of its revision (signed when a release key is
// configured), and with --repair its damage fetched back.
#pragma once

#include <string>

class CUpdateRun;

// Exit statuses of --verify and --repair.
enum VerifyStatus {
    kVerifyIntact = 0,    // everything matches (after --repair: matches now)
    kVerifyFailed = 1,    // could not check: no table, no server, a fatal message
    kVerifyDamaged = 2,   // damage found (after --repair: some of it remains)
    kVerifyReinstall = 3, // damage that no archive on the server carries: reinstall
};

// Runs on the work thread of the terminal front end; prints one line per
// finding on standard output.
int VerifyInstallationRun(CUpdateRun& run, bool repair);

// Self-heal. An update that fails on a damaged installed pack archive
// records it; the next run repairs the recorded archives against the table
// of the installed revision before it applies anything.
void RecordDamagedPack(const std::string& path);
void HealDamagedPacks(CUpdateRun& run);
