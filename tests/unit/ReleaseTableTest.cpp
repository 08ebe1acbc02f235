/*
 * Checks that CReleaseTable::Parse reads the table's text and that Text() writes back exactly what
 * was read, and that Parse refuses whole tables over one bad line: a path that leaves the folder,
 * a malformed field, an unknown keyword, a wrong header version or a missing revision. Pack
 * entries go in a nested map: each entry line belongs to the pack line before it.
 */
#include "updater/formats/ReleaseTable.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

const std::string kHash(64, 'a');

TEST(ReleaseTable, ReadsWhatItWrites) {
    // A file's path is the rest of its line, so the spaces in "a name with spaces.txt" survive
    // parsing. The text is already in the form Text() writes, so the final check compares it byte
    // for byte.
    const std::string text = "kestrane-table 1\nrevision 8\nfull full-5.zip\n"
                             "file - 7 " +
                             kHash +
                             " data/b.bin\n"
                             "file 8.zip 5 " +
                             kHash +
                             " release/a name with spaces.txt\n"
                             "pack kx/x.qar\n"
                             "entry 6.zip 3 1a2b3c4d " +
                             kHash + " kx\\A.xml\n";
    const auto table = CReleaseTable::Parse(text);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->revision, 8u);
    EXPECT_EQ(table->files.at("release/a name with spaces.txt").carrier, "8.zip");
    EXPECT_EQ(table->files.at("data/b.bin").carrier, "-");
    // The entry is found under the lower-cased key "kx\\a.xml", yet it keeps its name as written,
    // "kx\\A.xml".
    const TableEntry& entry = table->packs.at("kx/x.qar").at("kx\\a.xml");
    // The crc field is read as hex: "1a2b3c4d" becomes 0x1a2b3c4d.
    EXPECT_EQ(entry.crc, 0x1a2b3c4du);
    EXPECT_EQ(entry.name, "kx\\A.xml");
    EXPECT_EQ(table->Text(), text);
}

TEST(ReleaseTable, RefusesWhatCouldWriteElsewhereOrIsMalformed) {
    const std::string head = "kestrane-table 1\nrevision 8\n";
    // Each line sits after a valid header alone, so only that line can be why Parse fails.
    for (const std::string& line : std::vector<std::string>{
             "file 8.zip 5 " + kHash + " ../outside.txt",
             "file 8.zip 5 " + kHash + " /etc/passwd",
             "file 8.zip 5 " + kHash + " a\\..\\..\\b",
             "pack ../kx/x.qar",
             "file ../8.zip 5 " + kHash + " a.txt", // a carrier is a name in the server folder
             "file 8.zip 5 " + kHash.substr(1) + " a.txt",
             "file 8.zip five " + kHash + " a.txt",
             "entry 8.zip 5 1a2b3c4d " + kHash + " a.txt", // an entry outside any pack
             "size 8",
         })
        EXPECT_FALSE(CReleaseTable::Parse(head + line + "\n")) << line;
    // Only version 1 of the header is accepted, and the revision line is required.
    EXPECT_FALSE(CReleaseTable::Parse("kestrane-table 2\nrevision 8\n"));
    EXPECT_FALSE(CReleaseTable::Parse("kestrane-table 1\n"));
}

} // namespace
