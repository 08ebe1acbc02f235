// The index of a revision's binary deltas (deltas/N.txt beside deltas/N.zip
// on the patch server; the signed release manifest covers both). Plain text
// like the release table, one delta a line, the name last (it may hold
// spaces):
//
//   kestrane-deltas 1
//   revision 8
//   from 7
//   delta <offset> <size> <delta SHA-256> <base size> <base SHA-256> <new size> <new SHA-256>
//   <name>
//
// offset and size: where the delta's bytes lie in deltas/N.zip (the data of
// a stored entry, so that a launcher fetches one delta with one range
// request, without reading the archive's directory). The delta rebuilds the
// file of revision "revision" from the installed file of revision "from"
// whose size and SHA-256 are the base's. Names are relative to the
// installation folder with "/", as in the release table.
#pragma once

#include "platform/Crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DeltaItem {
    uint64_t offset = 0;
    uint64_t size = 0;
    nym::Sha256Digest sha256{}; // of the delta's bytes
    uint64_t baseSize = 0;
    nym::Sha256Digest baseSha256{};
    uint64_t newSize = 0;
    nym::Sha256Digest newSha256{};
    std::string name;
};

struct CDeltaIndex {
    uint32_t revision = 0;
    uint32_t from = 0;
    std::vector<DeltaItem> items;

    // Refused: a wrong header, a missing or repeated revision or from, from
    // not below revision, a name twice or one the launcher may not write,
    // an empty delta or one whose bytes would end past 2^64.
    static std::optional<CDeltaIndex> Parse(const std::string& text);
    std::string Text() const;
    const DeltaItem* Find(const std::string& name) const;
};
