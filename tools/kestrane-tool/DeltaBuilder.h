// The binary deltas of one revision: for each plain file that changed and
// whose previous bytes OLD holds, a delta against them, kept only when it
// saves enough against the file's entry in the patch; the kept ones go into
// one archive of stored entries, which launchers read entry by entry with
// range requests, and the index that says where each lies.
#pragma once

#include "FileFacts.h"
#include "updater/formats/DeltaIndex.h"
#include "updater/formats/ReleaseTable.h"

#include <cstdint>
#include <string>
#include <vector>

struct DeltaCandidate {
    std::string name; // relative to the installation, with "/"
    std::string oldPath;
    std::string newPath;
    FileFacts now;
    uint64_t fullEntrySize = 0; // what the file costs in the patch (compressed)
    // The previous revision's row, when its table is known: OLD's copy must
    // match it, or a delta would rebuild from bytes no player has.
    const TableFile* known = nullptr;
};

// A delta pays when it is at least a quarter smaller than the full entry:
// below that, the full entry is as good and needs no base.
bool DeltaPays(uint64_t deltaSize, uint64_t fullEntrySize);

// Makes the deltas on a few threads in scratchFolder (which must exist),
// writes the kept ones to archivePath and returns their index: from
// revision from (the one before revision on the server) to revision. Prints what became of each
// file. Throws std::runtime_error when the archive cannot be written.
CDeltaIndex BuildDeltas(const std::vector<DeltaCandidate>& candidates, uint32_t from,
                        uint32_t revision, int level, const std::string& scratchFolder,
                        const std::string& archivePath);
