/*
 * Turns the lines of the server's patch lists into RevisionEntry values and names such entries
 * back as files. ParseHistoryLine adds either N.zip or every volume of a range line, and only for
 * revisions newer than the installed one. ParseQarLine maps each pack line's key to one entry and
 * records the list's own revision under "qar_revision". Both read the revision from the text
 * before the first dot. ParseRange reads the volume range that follows it. ParseRevisionNumber is
 * the strict reading of a number a publisher gives.
 */
#include "updater/formats/RevisionLists.h"

#include <cctype>
#include <cstdio>

std::string RevisionEntry::FileName() const {
    // Volumes take at least two digits: revision 12 volume 3 gives "12.z03", and volume 100 gives
    // "12.z100". Forty-eight chars hold any two 32-bit numbers.
    char name[48];
    if (isZip)
        std::snprintf(name, sizeof name, "%u.zip", revision);
    else
        std::snprintf(name, sizeof name, "%u.z%02u", revision, volume);
    return name;
}

// Within a revision, volumes sort by number and before the N.zip. Two N.zip entries of one
// revision compare equal, so neither is less.
bool RevisionLess(const RevisionEntry& a, const RevisionEntry& b) {
    if (a.revision != b.revision)
        return a.revision < b.revision;
    if (!a.isZip && b.isZip)
        return true;
    return !a.isZip && !b.isZip && a.volume < b.volume;
}

uint32_t ReadDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = (value * 10 + static_cast<uint64_t>(text[i] - '0')) & 0xffffffffu;
    return static_cast<uint32_t>(value);
}

RevisionText ParseRevisionNumber(const std::string& text, uint32_t* revision) {
    // Nineteen digits stay below 10^19, which fits in 64 bits, so the loop below cannot overflow.
    // "0" passes this check and is reported as zero, while "007" is notANumber.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
        return RevisionText::notANumber;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return RevisionText::notANumber;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0)
        return RevisionText::zero;
    // The revision is stored only on ok; on any other result it is left as it was.
    if (value > kLargestRevision)
        return RevisionText::tooLarge;
    *revision = static_cast<uint32_t>(value);
    return RevisionText::ok;
}

namespace {

// Takes the leading revision text off (only there: the volume numbers may
// hold the same digits, as in 2.z01_02), then splits at "z", "_" and ".": a
// volume range has exactly two numbers, the last greater than the first.
bool ParseRange(std::string line, const std::string& number, uint32_t* first, uint32_t* last) {
    // With line "2.z01_02" and number "2", erasing leaves ".z01_02". That splits into "01" and
    // "02", giving first 1 and last 2.
    line.erase(0, number.size());
    std::vector<std::string> tokens;
    std::string token;
    for (char c : line) {
        if (c == 'z' || c == '_' || c == '.') {
            if (!token.empty())
                tokens.push_back(token);
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty())
        tokens.push_back(token);
    // A line with a third number, or with only one, is refused.
    if (tokens.size() != 2)
        return false;
    *first = ReadDecimal(tokens[0]);
    *last = ReadDecimal(tokens[1]);
    // A range beyond the bound is no patch, and would make the run list
    // millions of files.
    return *last > *first && *last <= kVolumeLimit;
}

} // namespace

bool ParseHistoryLine(const std::string& line, uint32_t installed,
                      std::vector<RevisionEntry>* list) {
    if (line.empty())
        return true;
    // A line without ".z" anywhere is neither N.zip nor a volume range.
    if (line.find(".z") == std::string::npos || line.find('.') == std::string::npos)
        return false;
    const std::string number = line.substr(0, line.find('.'));
    const uint32_t revision = ReadDecimal(number);
    // Revisions the installation already has are skipped before their range is read.
    if (installed >= revision)
        return true;
    if (line.find(".zip") != std::string::npos) {
        // The braces follow RevisionEntry's field order: isZip, revision, volume.
        list->push_back({1, revision, 0});
        return true;
    }
    uint32_t first, last;
    if (!ParseRange(line, number, &first, &last))
        return false;
    // The test comes after the push, so every volume from first to last is added: 7.z01_03 adds
    // volumes 1, 2 and 3. ParseRange ensures last > first, so v reaches last and the loop ends.
    for (uint32_t v = first;; ++v) {
        list->push_back({0, revision, v});
        if (v == last)
            break;
    }
    return true;
}

bool ParseQarLine(const std::string& line, std::map<std::string, RevisionEntry>* map) {
    if (line.empty())
        return true;
    const size_t slash = line.find_last_of("/\\");
    // The key is the last path component without its last extension: "kx/xml.qar" gives "xml".
    std::string key = slash == std::string::npos ? line : line.substr(slash + 1);
    if (const size_t dot = key.rfind('.'); dot != std::string::npos)
        key.resize(dot);
    // A line without ".z" is the list's own revision, read from its key; a second such line is
    // refused.
    if (line.find(".z") == std::string::npos) {
        if (map->count("qar_revision"))
            return false;
        (*map)["qar_revision"] = {1, ReadDecimal(key), 0};
        return true;
    }
    const std::string number = line.substr(0, line.find('.'));
    const uint32_t revision = ReadDecimal(number);
    if (line.find(".zip") != std::string::npos) {
        // emplace keeps an entry already under this key, whereas a range line overwrites it with
        // only its last volume.
        map->emplace(key, RevisionEntry{1, revision, 0});
        return true;
    }
    uint32_t first, last;
    if (!ParseRange(line, number, &first, &last))
        return false;
    (*map)[key] = {0, revision, last};
    return true;
}
