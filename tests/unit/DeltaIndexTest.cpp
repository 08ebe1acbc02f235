#include "updater/formats/DeltaIndex.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

std::string Line(const std::string& offsetAndSize, const std::string& name) {
    return "delta " + offsetAndSize + " " + kA + " 100 " + kB + " 120 " + kC + " " + name + "\n";
}

TEST(DeltaIndex, ReadsWhatItWrites) {
    const std::string text = "kestrane-deltas 1\nrevision 8\nfrom 7\n" +
                             Line("38 500", "release/kx.exe") +
                             Line("600 70", "kx/a name with spaces.bin");
    const auto index = CDeltaIndex::Parse(text);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->revision, 8u);
    EXPECT_EQ(index->from, 7u);
    ASSERT_EQ(index->items.size(), 2u);
    const DeltaItem* item = index->Find("kx/a name with spaces.bin");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->offset, 600u);
    EXPECT_EQ(item->size, 70u);
    EXPECT_EQ(item->baseSize, 100u);
    EXPECT_EQ(item->newSize, 120u);
    EXPECT_EQ(item->baseSha256[0], 0xbb);
    EXPECT_EQ(item->newSha256[0], 0xcc);
    EXPECT_EQ(index->Find("kx/other.bin"), nullptr);
    EXPECT_EQ(index->Text(), text);
}

TEST(DeltaIndex, RefusesWhatCouldWriteElsewhereOrIsMalformed) {
    const std::string head = "kestrane-deltas 1\nrevision 8\nfrom 7\n";
    for (const std::string& lines : std::vector<std::string>{
             Line("0 5", "../outside.bin"),
             Line("0 5", "/etc/passwd"),
             Line("0 5", "a\\..\\..\\b"),
             Line("0 5", "updater.config.xml"), // the launcher's own files
             Line("0 5", "9.zip"),
             Line("0 5", ""),
             Line("0 5", "a.bin") + Line("9 5", "a.bin"),
             Line("0 0", "a.bin"),
             Line("18446744073709551615 2", "a.bin"),
             Line("0 five", "a.bin"),
             "delta 0 5 " + kA.substr(1) + " 100 " + kB + " 120 " + kC + " a.bin\n",
             "delta 0 5 " + kA + " 100 " + kB + " 120 a.bin\n",
             "revision 9\n",
             "from 6\n",
             "size 8\n",
         })
        EXPECT_FALSE(CDeltaIndex::Parse(head + lines)) << lines;
    EXPECT_FALSE(CDeltaIndex::Parse("kestrane-deltas 2\nrevision 8\nfrom 7\n"));
    EXPECT_FALSE(CDeltaIndex::Parse("kestrane-deltas 1\nrevision 8\n"));
    EXPECT_FALSE(CDeltaIndex::Parse("kestrane-deltas 1\nfrom 7\n"));
    EXPECT_FALSE(CDeltaIndex::Parse("kestrane-deltas 1\nrevision 8\nfrom 8\n"));
    EXPECT_TRUE(CDeltaIndex::Parse("kestrane-deltas 1\nrevision 8\nfrom 7\n"));
}

} // namespace
