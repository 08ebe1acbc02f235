// Repairing an installation: every damaged file and pack entry is fetched
// back by byte ranges from the archive that the release table names for it,
// checked against the table's SHA-256 and written through the update's safe
// paths (files beside their target renamed over it, pack entries merged with
// the journal, an unreadable pack archive rebuilt and swapped in).
#pragma once

#include "updater/formats/ReleaseTable.h"
#include "updater/repair/Verify.h"

#include <string>
#include <vector>

class CUpdateRun;

struct RepairReport {
    std::vector<std::string> repaired;
    std::vector<std::string> notRepairable; // no archive on the server carries them
    std::vector<std::string> failed;
    uint64_t fetched = 0;   // bytes received
    uint64_t wholeSize = 0; // the whole archives involved
    bool serverIgnoredRanges = false;
};

// root: the installation folder; scratch: a folder for the partial copies
// of the archives, removed afterwards.
RepairReport RepairInstallation(CUpdateRun& run, const CReleaseTable& table,
                                const std::vector<Damage>& damage, const std::string& root,
                                const std::string& scratch);
