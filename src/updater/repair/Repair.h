// Repairing an installation: every damaged file and pack entry is fetched
// back by byte ranges from the archive that the release table names for it,
// checked against the table's SHA-256 and written through the update's safe
// paths (files beside their target renamed over it, pack entries merged with
// the journal, an unreadable pack archive rebuilt and swapped in).
#pragma once

//
// Errors: the repair of each file or pack archive catches what fails it and
// reports it; nothing here shows a box or ends the process.
#include "updater/apply/Applier.h"
#include "updater/fetch/Sources.h"
#include "updater/formats/ReleaseTable.h"
#include "updater/repair/Verify.h"

#include <string>
#include <vector>

// Progress of a repair: the apply side's, and the status line of each file
// or pack archive repaired.
class IRepairProgress : public IApplyProgress {
public:
    virtual void Repairing(const std::string& item) { (void)item; }
};

struct RepairReport {
    std::vector<std::string> repaired;
    std::vector<std::string> notRepairable; // no archive on the server carries them
    std::vector<std::string> failed;
    uint64_t fetched = 0;   // bytes received
    uint64_t wholeSize = 0; // the whole archives involved
    bool serverIgnoredRanges = false;
};

// Fetches through sources (every address of it, in its order) and writes
// through applier. root: the installation folder; scratch: a folder for
// the partial copies of the archives, removed afterwards.
RepairReport RepairInstallation(CSources& sources, CApplier& applier, IRepairProgress& progress,
                                const CReleaseTable& table, const std::vector<Damage>& damage,
                                const std::string& root, const std::string& scratch);
