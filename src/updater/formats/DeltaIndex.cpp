/*
 * Reads and writes a delta index: a header line, one revision line, one from line, then delta
 * lines, each with a byte range (offset, size) and its SHA-256, the base file's size and SHA-256,
 * the result's size and SHA-256, and a name. Parse gives nullopt when any line is refused, and
 * accepts no partial index. Text writes the fields in the order ReadDelta reads them.
 */
#include "updater/formats/DeltaIndex.h"

#include "updater/formats/FileNames.h"
#include "updater/formats/ReleaseManifest.h"
#include "updater/formats/ReleaseTable.h"

#include <set>

namespace {

constexpr char kHeader[] = "kestrane-deltas 1";

bool ReadRevision(const std::string& text, uint32_t* out) {
    uint64_t number = 0;
    // Values above 32 bits are refused, so the cast below never truncates.
    if (!ReadUnsignedDecimal(text, &number) || number > 0xffffffffu)
        return false;
    *out = static_cast<uint32_t>(number);
    return true;
}

bool ReadDelta(const std::string& rest, DeltaItem* item) {
    std::vector<std::string> w;
    // The offset check keeps offset plus size from wrapping: with size 10, any offset above
    // UINT64_MAX minus 10 is refused. An empty range (size 0) is refused too.
    return SplitItemWords(rest, 7, &w, &item->name) && ReadUnsignedDecimal(w[0], &item->offset) &&
           ReadUnsignedDecimal(w[1], &item->size) && item->size > 0 &&
           item->offset <= UINT64_MAX - item->size &&
           nym::HexDecode(w[2], item->sha256.data(), 32) &&
           ReadUnsignedDecimal(w[3], &item->baseSize) &&
           nym::HexDecode(w[4], item->baseSha256.data(), 32) &&
           ReadUnsignedDecimal(w[5], &item->newSize) &&
           nym::HexDecode(w[6], item->newSha256.data(), 32) && IsSafeTableName(item->name) &&
           !IsLauncherPath(item->name);
}

} // namespace

std::optional<CDeltaIndex> CDeltaIndex::Parse(const std::string& text) {
    CDeltaIndex out;
    bool revision = false, from = false;
    std::set<std::string> names;
    if (!ReadItemLines(text, kHeader, [&](const std::string& line) {
            const size_t space = line.find(' ');
            if (space == std::string::npos)
                return false;
            const std::string word = line.substr(0, space);
            const std::string rest = line.substr(space + 1);
            // A second revision or from line skips these branches and fails the delta test, so
            // repeats fail the parse.
            if (word == "revision" && !revision)
                return revision = ReadRevision(rest, &out.revision);
            if (word == "from" && !from)
                return from = ReadRevision(rest, &out.from);
            DeltaItem item;
            // A name already seen makes insert report false, which fails the whole parse.
            if (word == "delta" && ReadDelta(rest, &item) && names.insert(item.name).second) {
                out.items.push_back(std::move(item));
                return true;
            }
            return false;
        }))
        return std::nullopt;
    // Revision 5 from 5 is refused; revision 5 from 4 passes.
    if (!revision || !from || out.revision == 0 || out.from >= out.revision)
        return std::nullopt;
    return out;
}

std::string CDeltaIndex::Text() const {
    std::string text = std::string(kHeader) + "\nrevision " + std::to_string(revision) + "\nfrom " +
                       std::to_string(from) + "\n";
    for (const DeltaItem& d : items)
        text += "delta " + std::to_string(d.offset) + " " + std::to_string(d.size) + " " +
                nym::HexEncode(d.sha256.data(), 32) + " " + std::to_string(d.baseSize) + " " +
                nym::HexEncode(d.baseSha256.data(), 32) + " " + std::to_string(d.newSize) + " " +
                nym::HexEncode(d.newSha256.data(), 32) + " " + d.name + "\n";
    return text;
}

// The pointer points into items and holds only while items is unchanged.
const DeltaItem* CDeltaIndex::Find(const std::string& name) const {
    for (const DeltaItem& d : items)
        if (d.name == name)
            return &d;
    return nullptr;
}
