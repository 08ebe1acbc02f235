// The server's lists: the patch files they name and how they are analysed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct RevisionEntry {
    uint8_t isZip = 0; // 1: the final part N.zip; 0: a split volume
    uint32_t revision = 0;
    uint32_t volume = 0;
    // "N.zip" or "N.zNN".
    std::string FileName() const;
    bool operator==(const RevisionEntry&) const = default;
};

// Bounds no real list reaches (a line per revision; a patch split into at
// most this many volumes): a list beyond them is refused, since every
// volume of every line is an entry the run keeps in memory.
constexpr size_t kListLineLimit = 10000;
constexpr uint32_t kVolumeLimit = 999;

// The RevisionEntry order: by revision, volumes before the final part, volumes by number.
bool RevisionLess(const RevisionEntry& a, const RevisionEntry& b);

// One line of a history list; false when the line is malformed.
bool ParseHistoryLine(const std::string& line, uint32_t installed,
                      std::vector<RevisionEntry>* list);
// One line of the pack archive list.
bool ParseQarLine(const std::string& line, std::map<std::string, RevisionEntry>* map);
// A decimal number: leading blanks skipped, digits up to the first other character.
uint32_t ReadDecimal(const std::string& text);

// The largest revision a release may have: launchers made before revisions
// were kept unsigned hold them as signed 32-bit numbers.
constexpr uint32_t kLargestRevision = 2147483647;
enum class RevisionText { ok, notANumber, zero, tooLarge };
// A revision number as a publisher gives it: ASCII digits alone, without a
// sign, blanks or a leading zero, from 1 to kLargestRevision.
RevisionText ParseRevisionNumber(const std::string& text, uint32_t* revision);
