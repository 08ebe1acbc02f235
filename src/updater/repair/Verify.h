// Verifying an installation against its release table: every file and
// every pack archive entry, read on several threads so that the disk stays
// busy. Extra files and entries are listed, never touched.
#pragma once

#include "updater/formats/ReleaseTable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Damage {
    enum Kind {
        missing,        // no such file
        notAFile,       // a folder (or anything else) where the file belongs
        different,      // other size or content
        packUnreadable, // the pack archive cannot be opened: every entry counts as damaged
        entryMissing,   // a pack entry that the archive lacks
        entryDifferent, // a pack entry with other content, or unreadable
    };
    Kind kind;
    std::string file;  // relative name, as the table spells it
    std::string entry; // the pack entry's normalised name, for entry kinds
    std::string Describe() const;
};

struct VerifyReport {
    std::vector<Damage> damage; // in table order
    std::vector<std::string> extras;
    uint64_t bytesRead = 0;
};

// Progress: bytes verified so far and in all. Names in extras that the
// launcher itself keeps (its state files) are left out.
VerifyReport VerifyInstallation(const CReleaseTable& table, const std::string& root,
                                const std::function<void(uint64_t, uint64_t)>& progress);
