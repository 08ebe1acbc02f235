// The release table: what an installation of one revision holds, so that a
// launcher can verify it and fetch back only what is damaged. mkpatch writes
// one per revision (tables/N.txt on the patch server); the signed release
// manifest covers it. Plain text, one item a line, names last (they may hold
// spaces), so that a person can read and diff it:
//
//   kestrane-table 1
//   revision 8
//   full full-5.zip
//   file 8.zip 5120 <SHA-256> release/kx.exe
//   pack kx/xml.qar
//   entry 6.zip 3301 1a2b3c4d <SHA-256 of the content> data/a.xml
//
// "file" and "pack" names are relative to the installation folder with "/";
// an "entry" belongs to the "pack" line above it. The first word after
// "file" or "entry" is the archive on the server that carries the current
// bytes (a patch N.zip, split ones included, or a full archive), or "-" when
// no archive on the server carries them. A pack archive itself has no size
// or hash: its bytes depend on the order of the merges that made it.
#pragma once

#include "platform/Crypto.h"
#include "updater/formats/FileNames.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

constexpr char kNoCarrier[] = "-";

struct TableFile {
    std::string carrier = kNoCarrier;
    uint64_t size = 0;
    nym::Sha256Digest sha256{};
};

struct TableEntry {
    std::string name; // as the pack archive spells it
    std::string carrier = kNoCarrier;
    uint64_t size = 0;
    uint32_t crc = 0;
    nym::Sha256Digest sha256{};
};

// A name the launcher writes to: never outside the installation folder,
// whoever served the table.
bool IsSafeTableName(const std::string& name);

struct CReleaseTable {
    uint32_t revision = 0;
    std::vector<std::string> fullArchives;
    std::map<std::string, TableFile> files;
    // Pack archive name -> its live entries by normalised name.
    std::map<std::string, std::map<std::string, TableEntry>> packs;

    static std::optional<CReleaseTable> Parse(const std::string& text);
    std::string Text() const;
};
