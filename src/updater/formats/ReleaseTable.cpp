/*
 * Reads and writes the plain-text release table. Parse passes each line after the header to a
 * callback. The callback chooses the item by its first word and fills a CReleaseTable, and any
 * line it does not accept refuses the whole text. Text writes the same fields back in the same
 * order and form. Parsing keeps one piece of state across lines: the pack whose map the following
 * entry lines join. An entry line before any pack line is therefore refused.
 */
#include "updater/formats/ReleaseTable.h"

#include "source/PackFormat.h"
#include "updater/formats/ReleaseManifest.h"
#include "zip/ZipPath.h"

#include <cstdio>

namespace {

constexpr char kHeader[] = "kestrane-table 1";

// A carrier is an archive name of the server folder, never a path.
bool GoodCarrier(const std::string& name) {
    // A carrier is either the no-carrier mark or a name of five or more characters that ends in
    // ".zip", has no slash of either kind and does not start with a dot. So "8.zip" passes, while
    // ".zip" and "a/8.zip" are refused.
    return name == kNoCarrier ||
           (name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
            name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0 && name[0] != '.');
}

// Writes eight lower-case hex digits with leading zeros, the form Parse reads a CRC back from:
// 0x1a2b3c4d gives "1a2b3c4d" and 255 gives "000000ff". Nine chars hold the digits and the
// terminator.
std::string Hex32(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

} // namespace

// Adds a refusal of backslashes to the zip path check, since table names separate folders with "/"
// alone.
bool IsSafeTableName(const std::string& name) {
    return ZipPath::IsSafeRelativeName(name) && name.find('\\') == std::string::npos;
}

std::optional<CReleaseTable> CReleaseTable::Parse(const std::string& text) {
    CReleaseTable out;
    // Set by the first revision line. A second revision line falls through to the final refusal,
    // and a text without any revision line is refused once reading ends.
    bool revision = false;
    // The entry map of the latest pack line. It stays null until a pack line appears.
    std::map<std::string, TableEntry>* pack = nullptr;
    if (!ReadItemLines(text, kHeader, [&](const std::string& line) {
            const size_t space = line.find(' ');
            const std::string word = line.substr(0, space);
            const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            std::vector<std::string> w;
            std::string name;
            uint64_t number = 0;
            if (word == "revision" && !revision) {
                // The revision must be 1 to 0xffffffff: zero and numbers wider than 32 bits refuse
                // the table.
                if (!ReadUnsignedDecimal(rest, &number) || number == 0 || number > 0xffffffffu)
                    return false;
                out.revision = static_cast<uint32_t>(number);
                return revision = true;
            }
            // A full line must name a real archive: "-" passes GoodCarrier but is refused here.
            if (word == "full" && GoodCarrier(rest) && rest != kNoCarrier) {
                out.fullArchives.push_back(rest);
                return true;
            }
            if (word == "file" && SplitItemWords(rest, 3, &w, &name) && IsSafeTableName(name)) {
                TableFile file;
                file.carrier = w[0];
                // A file line is refused on a bad carrier, size or hash. It is also refused on a
                // name listed before, since emplace keeps the first and reports false.
                return GoodCarrier(file.carrier) && ReadUnsignedDecimal(w[1], &file.size) &&
                       nym::HexDecode(w[2], file.sha256.data(), 32) &&
                       out.files.emplace(name, file).second;
            }
            if (word == "pack" && IsSafeTableName(rest)) {
                // A pack named twice refuses the table. The pointer into the std::map stays valid
                // as later packs are inserted, so following entry lines reach this pack.
                auto [it, added] = out.packs.emplace(rest, std::map<std::string, TableEntry>{});
                pack = &it->second;
                return added;
            }
            if (word == "entry" && pack && SplitItemWords(rest, 4, &w, &name)) {
                TableEntry entry;
                entry.name = name;
                entry.carrier = w[0];
                uint8_t crc[4];
                // The size must fit 32 bits and the CRC must be exactly four hex bytes.
                if (!GoodCarrier(entry.carrier) || !ReadUnsignedDecimal(w[1], &entry.size) ||
                    entry.size > 0xffffffffu || !nym::HexDecode(w[2], crc, 4) ||
                    !nym::HexDecode(w[3], entry.sha256.data(), 32))
                    return false;
                // The CRC bytes are read big-endian, matching Hex32: "1a2b3c4d" gives 0x1a2b3c4d.
                entry.crc = static_cast<uint32_t>(crc[0]) << 24 |
                            static_cast<uint32_t>(crc[1]) << 16 |
                            static_cast<uint32_t>(crc[2]) << 8 | crc[3];
                // The key is the normalised name, while the entry keeps the spelling as written.
                // Two spellings that normalise alike in one pack refuse the table.
                return pack->emplace(nymfile::NormaliseName(name), entry).second;
            }
            return false;
        }))
        return std::nullopt;
    if (!revision)
        return std::nullopt;
    return out;
}

std::string CReleaseTable::Text() const {
    // Puts each pack line directly before its entries, so Parse files them under it again. The
    // maps make files, packs and entries come out in key order.
    std::string text = std::string(kHeader) + "\nrevision " + std::to_string(revision) + "\n";
    for (const std::string& full : fullArchives)
        text += "full " + full + "\n";
    for (const auto& [name, file] : files)
        text += "file " + file.carrier + " " + std::to_string(file.size) + " " +
                nym::HexEncode(file.sha256.data(), 32) + " " + name + "\n";
    for (const auto& [packName, entries] : packs) {
        text += "pack " + packName + "\n";
        for (const auto& [key, e] : entries)
            text += "entry " + e.carrier + " " + std::to_string(e.size) + " " + Hex32(e.crc) + " " +
                    nym::HexEncode(e.sha256.data(), 32) + " " + e.name + "\n";
    }
    return text;
}
