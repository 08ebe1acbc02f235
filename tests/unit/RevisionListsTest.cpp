/*
 * Checks how revision lists are read. ParseHistoryLine turns one history line into file entries
 * and appends them to a list, skipping the installed revision. RevisionLess orders those entries.
 * ParseQarLine fills a map with one entry per archive base name plus a "qar_revision" entry.
 * ReadDecimal reads the leading number.
 */
#include "updater/formats/RevisionLists.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Joins each entry's FileName() with single spaces, so a whole list compares as one string. An
// empty list gives "".
std::string Names(const std::vector<RevisionEntry>& list) {
    std::string out;
    for (const auto& e : list)
        out += (out.empty() ? "" : " ") + e.FileName();
    return out;
}

struct HistoryCase {
    const char* line;
    uint32_t installed;
    bool accepted;
    const char* adds;
};

class HistoryLine : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryLine, ParsesAsTheListSays) {
    const HistoryCase& c = GetParam();
    std::vector<RevisionEntry> list;
    EXPECT_EQ(ParseHistoryLine(c.line, c.installed, &list), c.accepted) << c.line;
    EXPECT_EQ(Names(list), c.adds) << c.line;
}

// A volume range "a.zNN_MM" expands to one name per volume, padded to two digits ("7.z1_3" gives
// 7.z01 to 7.z03). Equal or falling bounds, a third bound, or a number past the volume limit
// refuse the line and add nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryLine,
    ::testing::Values(HistoryCase{"", 0, true, ""}, HistoryCase{"1234.zip", 0, true, "1234.zip"},
                      HistoryCase{"1234.zip", 1234, true, ""},
                      // Installed already: accepted even when malformed.
                      HistoryCase{"12.z_bad_", 12, true, ""}, HistoryCase{"1234", 0, false, ""},
                      HistoryCase{"1234", 9999, false, ""},
                      HistoryCase{"1234.z01_02", 0, true, "1234.z01 1234.z02"},
                      HistoryCase{"1234.z01_01", 0, false, ""},
                      HistoryCase{"1234.z03_01", 0, false, ""},
                      // Only the leading revision is taken off: volume numbers may hold it.
                      HistoryCase{"2.z01_02", 0, true, "2.z01 2.z02"},
                      HistoryCase{"1.z10_12", 0, true, "1.z10 1.z11 1.z12"},
                      HistoryCase{"12.z11_12", 10, true, "12.z11 12.z12"},
                      HistoryCase{"7.z1_3", 0, true, "7.z01 7.z02 7.z03"},
                      HistoryCase{"7.z1_99999", 0, false, ""}, // beyond 16-bit volume numbers
                      HistoryCase{"7.z1_1000", 0, false, ""},  // beyond the volume bound
                      HistoryCase{"5.z01_02_03", 0, false, ""}));

// stable_sort keeps duplicates in input order, and a revision's volumes come before its .zip.
TEST(RevisionLists, OrderIsStableByRevisionVolumesFirst) {
    std::vector<RevisionEntry> list;
    for (const char* line : {"1234.zip", "1234.z01_02", "1233.zip", "1233.zip"})
        ASSERT_TRUE(ParseHistoryLine(line, 0, &list));
    std::stable_sort(list.begin(), list.end(), RevisionLess);
    EXPECT_EQ(Names(list), "1233.zip 1233.zip 1234.z01 1234.z02 1234.zip");
    EXPECT_EQ((RevisionEntry{0, 3, 12}).FileName(), "3.z12");
}

TEST(RevisionLists, PackArchiveList) {
    std::map<std::string, RevisionEntry> map;
    EXPECT_TRUE(ParseQarLine("", &map));
    EXPECT_TRUE(ParseQarLine("1500", &map));
    // A bare number is stored under "qar_revision", and a second bare number is refused.
    EXPECT_EQ(map.at("qar_revision"), (RevisionEntry{1, 1500, 0}));
    EXPECT_FALSE(ParseQarLine("1501", &map)); // a second revision line
    // The key is the line's base name without its last extension.
    EXPECT_TRUE(ParseQarLine("1400.zip", &map));
    EXPECT_EQ(map.at("1400"), (RevisionEntry{1, 1400, 0}));
    EXPECT_TRUE(ParseQarLine("kx/1400.zip", &map)); // the same key again changes nothing
    EXPECT_EQ(map.at("1400"), (RevisionEntry{1, 1400, 0}));
    // The range entry keeps its last volume, 3, in the third field.
    EXPECT_TRUE(ParseQarLine("1400.z01_03", &map)); // a range replaces it
    EXPECT_EQ(map.at("1400"), (RevisionEntry{0, 1400, 3}));
    EXPECT_FALSE(ParseQarLine("1460.z03_01", &map));
    // Leading spaces are skipped and reading stops at the first non-digit. No digits at all gives
    // 0.
    EXPECT_EQ(ReadDecimal("  42abc"), 42u);
    EXPECT_EQ(ReadDecimal("x"), 0u);
}

} // namespace
