/*
 * Tests the zip reader and writer against archives that BuildZip assembles byte by byte and writes
 * into a temporary folder. Each parameterised failure case damages one part of an archive, then
 * checks the exception cause and whether Open raises it or a later read does. The single tests
 * cover the end-record search (in the pack reader too), the name index and raw names, names
 * enciphered with a password, data descriptors and half-read entries, and extraction with progress
 * messages, times and modes. They also cover names that would escape the target folder, folders
 * found by a trailing separator, disk numbers and a missing volume, legacy name encodings when
 * appending, and the path helpers.
 */
#include "zip/ZipArchive.h"
#include "TestUtil.h"
#include "ZipBuilder.h"
#include "platform/MessageQueue.h"
#include "source/nymPakZip.h"
#include "zip/ZipPath.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using kxtest::BuildZip;
using kxtest::BuiltArchive;
using kxtest::BuiltEntry;

namespace {

// Reads in blocks until a short read. For "hello world" (11 bytes) and the default 7 that is 7
// then 4. When the size is a multiple of the block, a last read returns 0 and appends nothing. The
// default of 7 makes small entries cross block borders.
std::string ReadAll(CZipArchive& zip, uint16_t index, uint32_t block = 7) {
    EXPECT_TRUE(zip.OpenEntry(index));
    std::string out;
    std::string buf(block, '\0');
    for (;;) {
        uint32_t n = zip.ReadEntry(buf.data(), block);
        out.append(buf.data(), n);
        if (n < block)
            break;
    }
    // CloseEntry gives 1 after an entry is read to its end. Elsewhere it gives -1 when closed
    // early and 0 when no entry is open.
    EXPECT_EQ(zip.CloseEntry(nullptr), 1);
    return out;
}

BuiltEntry Entry(std::string name, std::string data, bool deflate = false) {
    BuiltEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.deflate = deflate;
    return e;
}

// A failing archive and the cause it must raise; 0 for a file error.
struct FailureCase {
    const char* name;
    std::function<std::string()> bytes;
    // The CZipException cause expected; 0 stands for an nym::CFileException.
    int cause;
    // True when Open itself must throw, so reaching the next line is a failure.
    bool atOpen;
    // Set after Open when not empty, for encrypted entries.
    std::string password = {};
};

class ZipFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ZipFailure, RaisesItsCause) {
    const FailureCase& c = GetParam();
    kxtest::TempDir dir;
    const std::string path = dir / "a.zip";
    kxtest::WriteFile(path, c.bytes());
    CZipArchive zip;
    // Stays -1 if nothing is thrown, so a case that does not fail fails the last check.
    int cause = -1;
    try {
        zip.Open(path, CZipArchive::zipOpenReadOnly);
        EXPECT_FALSE(c.atOpen) << "opened";
        if (!c.password.empty())
            zip.SetPassword(c.password.c_str());
        // Every entry is read in full, so damage in any local header, data block or descriptor
        // surfaces.
        for (int i = 0; i < zip.GetCount(); ++i)
            ReadAll(zip, static_cast<uint16_t>(i));
    } catch (const CZipException& e) {
        cause = e.m_cause;
        // Both branches compare with path: the exception must name the archive file.
        EXPECT_EQ(e.m_fileName, c.atOpen ? path : path);
    } catch (const nym::CFileException&) {
        cause = 0;
    }
    EXPECT_EQ(cause, c.cause);
}

// Two stored entries, with "hello" as the first data, which several cases damage.
std::string Plain() {
    return BuildZip({{Entry("a.txt", "hello"), Entry("b.txt", "world")}});
}

// The first three cases give no usable end record: "PK\x05" is shorter than one 22-byte record,
// and 70000 bytes hold no signature at all. In the third, 65536 zero bytes follow the record,
// which then starts 65558 bytes from the end, one past 22 + 65535, a record plus the longest
// comment.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipFailure,
    ::testing::Values(FailureCase{"TooShort", [] { return std::string("PK\x05"); }, 18, true},
                      FailureCase{"NoEndRecord", [] { return std::string(70000, 'x'); }, 18, true},
                      // The record just beyond the 65557 bytes searched is not found.
                      FailureCase{"EndRecordTooFarBack",
                                  [] { return Plain() + std::string(65536, '\0'); }, 18, true},
                      FailureCase{"DirectoryBeyondRecord",
                                  [] {
                                      // The directory offset points beyond where the end record
                                      // lies.
                                      BuiltArchive a{{Entry("a", "x")}};
                                      a.dirOffsetOverride = 1000;
                                      return BuildZip(a);
                                  },
                                  10, true},
                      FailureCase{"CountWithoutDirectory",
                                  [] {
                                      // An archive with no entries whose record still claims 3.
                                      BuiltArchive a;
                                      a.countOverride = 3;
                                      return BuildZip(a);
                                  },
                                  10, true},
                      FailureCase{"HugeCountInTinyFile",
                                  [] {
                                      // 65535 entries cannot fit in a file this small.
                                      BuiltArchive a{{Entry("a", "x")}};
                                      a.countOverride = 65535;
                                      return BuildZip(a);
                                  },
                                  10, true},
                      FailureCase{"BadCentralSignature",
                                  [] {
                                      std::string z = Plain();
                                      // Only the first central header's signature is spoiled.
                                      z[z.find("PK\x01\x02")] = 'Q';
                                      return z;
                                  },
                                  10, true},
                      FailureCase{"LocalHeaderDiffers",
                                  [] {
                                      BuiltArchive a{{Entry("a.txt", "hello")}};
                                      // The local header claims 4 compressed bytes while the
                                      // central one has 5; this surfaces on reading, not at Open.
                                      a.entries[0].localComprSize = 4;
                                      return BuildZip(a);
                                  },
                                  10, false},
                      FailureCase{"UnsupportedMethod",
                                  [] {
                                      std::string z = Plain();
                                      // In the zip format the method sits at offset 8 of the local
                                      // header (here at file start) and at offset 10 of the
                                      // central header; both say 9.
                                      z[8] = 9; // local method
                                      z[z.find("PK\x01\x02") + 10] = 9;
                                      return z;
                                  },
                                  10, false},
                      FailureCase{"StoredShorterThanSize",
                                  [] {
                                      BuiltArchive a{{Entry("a.txt", "hello")}};
                                      // A stored entry claiming 50 bytes when only 5 follow.
                                      a.entries[0].uncomprSize = 50;
                                      return BuildZip(a);
                                  },
                                  10, false},
                      FailureCase{"AlteredStoredData",
                                  [] {
                                      std::string z = Plain();
                                      // One data byte changes, so the CRC no longer matches: cause
                                      // 11.
                                      z[z.find("hello")] = 'j';
                                      return z;
                                  },
                                  11, false},
                      FailureCase{"AlteredDeflatedData",
                                  [] {
                                      BuiltArchive a{
                                          {Entry("a.txt", std::string(5000, 'a') + "tail", true)}};
                                      // Deflated data that inflates as it should but carries a
                                      // wrong CRC gives the same cause 11.
                                      a.entries[0].crc = 1234;
                                      return BuildZip(a);
                                  },
                                  11, false},
                      FailureCase{"GarbageDeflate",
                                  [] {
                                      BuiltArchive a{{Entry("a.txt", "\xff\xff\xff\xff\xff\xff")}};
                                      std::string z = BuildZip(a);
                                      // Six 0xff bytes relabelled as deflate (method 8) fail
                                      // inside inflation, cause 6, before any CRC check.
                                      z[8] = 8;
                                      z[z.find("PK\x01\x02") + 10] = 8;
                                      return z;
                                  },
                                  6, false},
                      FailureCase{"DescriptorMismatch",
                                  [] {
                                      BuiltArchive a{{Entry("a.txt", "hello")}};
                                      a.entries[0].descriptor = true;
                                      // The descriptor's CRC differs by one bit from the header's,
                                      // which is cause 10, not the CRC cause 11.
                                      a.entries[0].descriptorCrcXor = 1;
                                      return BuildZip(a);
                                  },
                                  10, false},
                      FailureCase{"WrongPassword",
                                  [] {
                                      BuiltArchive a{{Entry("a.txt", "hello")}};
                                      // Written with "right" and read with "wrong": cause 17.
                                      a.entries[0].password = "right";
                                      return BuildZip(a);
                                  },
                                  17, false, "wrong"}),
    [](const auto& info) { return info.param.name; });

TEST(ZipArchive, EmptyArchiveCommentAndStub) {
    kxtest::TempDir dir;
    kxtest::WriteFile(dir / "empty.zip", BuildZip({}));
    CZipArchive zip;
    zip.Open(dir / "empty.zip", CZipArchive::zipOpenReadOnly);
    EXPECT_EQ(zip.GetCount(), 0);
    // The title is the file name without folder or extension.
    EXPECT_EQ(zip.GetArchiveTitle(), "empty");
    zip.Close();
    EXPECT_TRUE(zip.IsClosed());

    // A comment of the largest size, with a program stub in front.
    BuiltArchive a{{Entry("x\\y.txt", "data"), Entry("dir/", "")}};
    // Entry 1 has the folder attribute and a name ending in "/".
    a.entries[1].externalAttr = 0x10;
    // 65535 is the largest length the comment's 16-bit size field can hold.
    a.comment = std::string(65535, 'c');
    a.comment.replace(100, 4, "PK\x05\x06");
    // 1234 bytes come before the first local header, as a program stub would.
    a.prefix = std::string(1234, 'S');
    kxtest::WriteFile(dir / "stub.zip", BuildZip(a));
    // A signature inside the comment is nearer the end than the real record and is taken for
    // it: the archive is refused, never read from wrong offsets.
    CZipArchive fake;
    // The planted signature lies nearer the end than the real record, so Open throws rather than
    // reading from its offsets.
    EXPECT_THROW(fake.Open(dir / "stub.zip", CZipArchive::zipOpenReadOnly), CZipException);

    a.comment = std::string(65535, 'c');
    kxtest::WriteFile(dir / "stub.zip", BuildZip(a));
    zip.Open(dir / "stub.zip", CZipArchive::zipOpenReadOnly);
    ASSERT_EQ(zip.GetCount(), 2);
    EXPECT_EQ(ReadAll(zip, 0), "data");
    EXPECT_TRUE(zip.IsDirectoryEntry(1));
    EXPECT_FALSE(zip.IsDirectoryEntry(0));
    // Index 2 is past the two entries: false, not an exception.
    EXPECT_FALSE(zip.IsDirectoryEntry(2));
}

// The end record is the signature nearest the end with a whole record after
// it, for the zip layer and the pack reader alike: signature bytes in a
// comment's last 21 bytes start no record, and a record just before the last
// chunk searched is found across the chunks' border.
TEST(ZipArchive, EndRecordIsTheNearestWholeOne) {
    kxtest::TempDir dir;
    // In the first case the signature has only 21 bytes after it, one short of a record. In the
    // second the record begins 32756 + 22 = 32778 bytes from the end, so it straddles the
    // 32768-byte distance.
    const struct {
        const char* name;
        std::string comment;
    } cases[] = {
        {"signature 21 bytes before the end", "PK\x05\x06" + std::string(17, 'c')},
        {"record across the chunks' border", std::string(32768 + 10 - 22, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltArchive a{{Entry("a.txt", "hello"), Entry("b.txt", "world")}};
        a.comment = c.comment;
        kxtest::WriteFile(dir / "end.zip", BuildZip(a));
        CZipArchive zip;
        ASSERT_NO_THROW(zip.Open(dir / "end.zip", CZipArchive::zipOpenReadOnly));
        ASSERT_EQ(zip.GetCount(), 2);
        EXPECT_EQ(ReadAll(zip, 1), "world");
        // The pack reader does its own search and must agree on two entries.
        nymfile::CPakZip pak;
        ASSERT_TRUE(pak.Open(dir / "end.zip", false, false));
        EXPECT_EQ(pak.EntryCount(), 2u);
    }
}

TEST(ZipArchive, NamesIndexAndRawNames) {
    kxtest::TempDir dir;
    BuiltArchive a{
        {Entry("data/x.txt", "1"), Entry("B.txt", "2"), Entry("a.txt", "3"), Entry("B.txt", "4")}};
    kxtest::WriteFile(dir / "n.zip", BuildZip(a));
    CZipArchive zip;
    zip.Open(dir / "n.zip", CZipArchive::zipOpenReadOnly);
    CZipFileHeader h;
    ASSERT_TRUE(zip.GetEntryInfo(h, 0));
    // Stored "/" separators come back as "\\".
    EXPECT_EQ(h.GetName(), "data\\x.txt");
    EXPECT_FALSE(zip.GetEntryInfo(h, 4));
    // true asks for an exact, case-sensitive match, and false ignores case, as the A.TXT pair
    // shows.
    EXPECT_EQ(zip.FindEntry("data\\x.txt", true), 0);
    EXPECT_EQ(zip.FindEntry("a.txt", true), 2);
    EXPECT_EQ(zip.FindEntry("A.TXT", true), -1);
    EXPECT_EQ(zip.FindEntry("A.TXT", false), 2);
    // The index is searched without regard to case as it is sorted: "b.txt"
    // finds the newest "B.txt", even though "B" sorts before "a" by its bytes.
    EXPECT_EQ(zip.FindEntry("b.txt", false), 3);
    EXPECT_EQ(zip.FindEntry("DATA\\X.TXT", false), 0);
    // Two entries of one name: both are in the index, and the search finds one of them.
    const int found = zip.FindEntry("B.txt", true);
    EXPECT_TRUE(found == 1 || found == 3) << found;
    zip.Close();
    // After Close the index is empty, and every search gives -1.
    EXPECT_EQ(zip.FindEntry("a.txt", true), -1);

    CZipArchive raw;
    // Called before Open, so names stay byte for byte: "/" is kept and m_rawName is set.
    raw.KeepRawNames();
    raw.Open(dir / "n.zip", CZipArchive::zipOpenReadOnly);
    ASSERT_TRUE(raw.GetEntryInfo(h, 0));
    EXPECT_EQ(h.GetName(), "data/x.txt");
    EXPECT_TRUE(h.m_rawName);
}

TEST(ZipArchive, EncryptedNamesAreDecryptedForLookupOnly) {
    kxtest::TempDir dir;
    // The password includes bytes above 0x7f.
    const std::string pw = "pass\x80\xff";
    // The stored names are themselves enciphered with pw, one holding a NUL and one 9000 bytes
    // long.
    BuiltArchive a{{Entry(kxtest::Encrypt(pw, "kx\\one.txt"), "1"),
                    Entry(kxtest::Encrypt(pw, std::string("cut\0here", 8)), "2"),
                    Entry(kxtest::Encrypt(pw, std::string(9000, 'L')), "3")}};
    for (auto& e : a.entries)
        e.password = pw;
    kxtest::WriteFile(dir / "p.qar", BuildZip(a));
    CZipArchive zip;
    zip.KeepRawNames();
    zip.Open(dir / "p.qar", CZipArchive::zipOpenReadOnly);
    // The names were enciphered with pw, so the same password is set before DecryptNames.
    ASSERT_TRUE(zip.SetPassword(pw.c_str()));
    zip.DecryptNames();
    zip.SetFindFast(true);
    EXPECT_EQ(zip.FindEntry("kx\\one.txt", true), 0);
    // The lookup name ends at the NUL, so "cut" finds entry 1.
    EXPECT_EQ(zip.FindEntry("cut", true), 1);
    EXPECT_EQ(zip.FindEntry(std::string(8191, 'L'), true), 2); // cut to the work buffer
    CZipFileHeader h;
    zip.GetEntryInfo(h, 0);
    // GetName still gives the stored enciphered bytes; only m_lookupName holds the plain name.
    EXPECT_EQ(h.GetName(), kxtest::Encrypt(pw, "kx\\one.txt"));
    EXPECT_EQ(h.m_lookupName, "kx\\one.txt");
    EXPECT_EQ(ReadAll(zip, 0), "1");
    // No zlib blocks stay recorded after a whole read.
    EXPECT_EQ(zip.RecordedBlocks(), 0u);

    // Without a password an encrypted entry is refused, not raised.
    CZipArchive none;
    none.Open(dir / "p.qar", CZipArchive::zipOpenReadOnly);
    // Without a password OpenEntry returns false, and CloseEntry then gives 0 since nothing is
    // open.
    EXPECT_FALSE(none.OpenEntry(0));
    EXPECT_EQ(none.CloseEntry(nullptr), 0);
}

TEST(ZipArchive, DescriptorsWithAndWithoutSignatureAndPartialReads) {
    kxtest::TempDir dir;
    BuiltArchive a{{Entry("a.txt", std::string(100000, 'z'), true), Entry("b.txt", "plain")}};
    // Entry 0 is deflated, with a descriptor that has no signature; entry 1 is stored, with a
    // descriptor that has one.
    a.entries[0].descriptor = true;
    a.entries[0].descriptorSignature = false;
    a.entries[1].descriptor = true;
    kxtest::WriteFile(dir / "d.zip", BuildZip(a));
    CZipArchive zip;
    zip.Open(dir / "d.zip", CZipArchive::zipOpenReadOnly);
    // 100000 bytes in 4096-byte reads is 24 full blocks and a 1696-byte short one.
    EXPECT_EQ(ReadAll(zip, 0, 4096), std::string(100000, 'z'));
    EXPECT_EQ(ReadAll(zip, 1), "plain");

    // Half read: -1, nothing raised, and the zlib blocks are all freed.
    ASSERT_TRUE(zip.OpenEntry(0));
    // While the deflated entry is open, zlib's blocks are counted.
    EXPECT_GT(zip.RecordedBlocks(), 0u);
    char buf[10];
    EXPECT_EQ(zip.ReadEntry(buf, sizeof buf), 10u);
    EXPECT_FALSE(zip.OpenEntry(1)); // one entry at a time
    // Closing before the end gives -1 and frees every recorded block.
    EXPECT_EQ(zip.CloseEntry(nullptr), -1);
    EXPECT_EQ(zip.RecordedBlocks(), 0u);
    // After the close nothing is open, so a read gives 0.
    EXPECT_EQ(zip.ReadEntry(buf, sizeof buf), 0u);
}

TEST(ZipArchive, ExtractsWithProgressTimesAndModes) {
    kxtest::TempDir dir;
    BuiltArchive a{{Entry("bin\\tool", std::string(200000, 't'), true), Entry("deep/er/", ""),
                    Entry("ro.txt", "read only"), Entry("empty.txt", "")}};
    // The high byte 3 marks a Unix host, so the upper 16 bits of the external attribute hold a
    // mode.
    a.entries[0].madeBy = 3 << 8;
    // 0104755 is a regular file with set-user-ID and 0755; only 0755 may reach the disk.
    a.entries[0].externalAttr = (0104755u << 16); // set-user-ID must not survive
    a.entries[1].externalAttr = 0x10;
    // The low attribute bit 0x01 is the read-only attribute, so the file must end up with no write
    // bits.
    a.entries[2].externalAttr = 0x01;
    kxtest::WriteFile(dir / "x.zip", BuildZip(a));
    CZipArchive zip;
    zip.Open(dir / "x.zip", CZipArchive::zipOpenReadOnly);
    nym::CMessageQueue queue;
    for (uint16_t i = 0; i < 4; ++i)
        EXPECT_TRUE(zip.ExtractEntry(&queue, 2025, 2027, i, dir / "out/", true, nullptr, 65535));
    EXPECT_EQ(kxtest::ReadFile(dir / "out/bin/tool"), std::string(200000, 't'));
    EXPECT_EQ(kxtest::ReadFile(dir / "out/empty.txt"), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out/deep/er"));
    struct stat st;
    stat((dir / "out/bin/tool").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(zip.GetCount(), 4);
    std::tm tm{};
    time_t mtime = st.st_mtime;
    // The file's time is read back with localtime_r, so the entry's stored time must be applied as
    // local time.
    localtime_r(&mtime, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2025);
    EXPECT_EQ(tm.tm_mon + 1, 2);
    EXPECT_EQ(tm.tm_mday, 3);
    EXPECT_EQ(tm.tm_hour, 12);
    stat((dir / "out/ro.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0222, 0u);

    // Four buffers of the 200000-byte file, then one for each small file.
    std::vector<nym::Message> messages;
    nym::Message m;
    while (queue.Take(&m, 0))
        messages.push_back(m);
    ASSERT_EQ(messages.size(), 2u * 4 + 2);
    EXPECT_EQ(messages[0].id, 2025u);
    // The first 2025 message carries 65535 * 100 / 200000, which is 32 after integer division.
    EXPECT_EQ(messages[0].wParam, 65535u * 100 / 200000);
    EXPECT_EQ(messages[1].id, 2027u);
    EXPECT_EQ(messages[1].wParam, 65535u);
    // The matching 2027 message gives the full scale, 65535, and the file's size, 200000.
    EXPECT_EQ(messages[1].lParam, 200000);
    // The fourth pair's values are 100 and 200000.
    EXPECT_EQ(messages[6].wParam, 100u);
    EXPECT_EQ(messages[7].wParam, 200000u);
}

TEST(ZipArchive, ExtractionNeverLeavesItsFolder) {
    // A NUL cuts the name in the file system: "..", NUL, "/" as a Unix folder
    // of mode 0777 would re-mode and re-date the folder above.
    for (const std::string& evil :
         {std::string("../evil.txt"), std::string("a/../../evil.txt"), std::string("..\\evil.txt"),
          std::string("/tmp/evil.txt"), std::string("\\evil.txt"), std::string("C:\\evil.txt"),
          std::string("C:evil.txt"), std::string("..\0/", 4), std::string("a\0b", 3),
          std::string("esc\x1b[2J"), std::string("del\x7f"), std::string("c1\xc2\x85.txt")}) {
        SCOPED_TRACE(evil);
        kxtest::TempDir dir;
        BuiltArchive a{{Entry("fine.txt", "x"), Entry(evil, "x")}};
        // Each name comes with a Unix mode of 040777, a world-writable folder, so a wrong folder
        // would be re-moded.
        a.entries[1].madeBy = 3 << 8;
        a.entries[1].externalAttr = 040777u << 16;
        kxtest::WriteFile(dir / "e.zip", BuildZip(a));
        struct stat before, after;
        ASSERT_EQ(stat(dir.Path().c_str(), &before), 0);
        CZipArchive zip;
        zip.Open(dir / "e.zip", CZipArchive::zipOpenReadOnly);
        // The archive can be opened, and FirstUnsafeName reports the index of the first refused
        // name, 1 here.
        EXPECT_EQ(zip.FirstUnsafeName(), 1);
        try {
            // Extraction of the bad entry throws cause 10 before it creates anything, not even the
            // target folder.
            zip.ExtractEntry(nullptr, 0, 0, 1, dir / "in", true, nullptr, 65535);
            ADD_FAILURE() << "extracted";
        } catch (const CZipException& e) {
            EXPECT_EQ(e.m_cause, 10);
        }
        ASSERT_EQ(stat(dir.Path().c_str(), &after), 0);
        // The folder above must keep its mode.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(kxtest::Exists(dir / "in"));
        EXPECT_FALSE(kxtest::Exists(dir / "evil.txt"));
    }
}

// A name ending with a separator is a folder, with or without the folder
// attribute: Java's deflated "META-INF/", Go's writer, a bare "d/".
TEST(ZipArchive, ANameEndingWithASeparatorIsAFolder) {
    kxtest::TempDir dir;
    BuiltArchive a{{Entry("META-INF/", "", true), Entry("META-INF/MANIFEST.MF", "m"),
                    Entry("d/", ""), Entry("d/f.txt", "f"), Entry("w\\", ""),
                    Entry("w\\g.txt", "g")}};
    kxtest::WriteFile(dir / "j.zip", BuildZip(a));
    CZipArchive zip;
    zip.Open(dir / "j.zip", CZipArchive::zipOpenReadOnly);
    for (uint16_t i = 0; i < zip.GetCount(); ++i) {
        // Even indices are the folder entries, including the deflated "META-INF/" and the one
        // ending in "\\".
        EXPECT_EQ(zip.IsDirectoryEntry(i), i % 2 == 0) << i;
        EXPECT_TRUE(zip.ExtractEntry(nullptr, 0, 0, i, dir / "out", true, nullptr, 65535)) << i;
    }
    EXPECT_EQ(kxtest::ReadFile(dir / "out/META-INF/MANIFEST.MF"), "m");
    EXPECT_EQ(kxtest::ReadFile(dir / "out/d/f.txt"), "f");
    EXPECT_EQ(kxtest::ReadFile(dir / "out/w/g.txt"), "g");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out/d"));
    // Pack archives' names are enciphered: their last byte means nothing.
    CZipArchive raw;
    raw.KeepRawNames();
    raw.Open(dir / "j.zip", CZipArchive::zipOpenReadOnly);
    // With raw names "d/" is not a folder, as the comment above explains.
    EXPECT_FALSE(raw.IsDirectoryEntry(2));
}

// An end record that cannot belong to the file it ends is refused, never
// read as an empty archive: a damaged one (cause 10), or one naming volumes
// that are not there (a file error, as a missing volume is).
TEST(ZipArchive, AnEndRecordOfAnotherVolumeIsRefused) {
    kxtest::TempDir dir;
    const struct {
        const char* name;
        uint16_t thisDisk, diskWithDirectory;
        bool entries;
        int cause;
    } cases[] = {
        {"no entries, disk 0x7e7e", 0x7e7e, 0x7e7e, false, 0},
        {"no entries, directory on disk 0x7e7e", 0, 0x7e7e, false, 10},
        {"entries, disk 3 of one file", 3, 3, true, 0},
        {"directory on a later disk", 1, 2, true, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltArchive a;
        if (c.entries)
            a.entries = {Entry("a.txt", "a")};
        a.thisDisk = c.thisDisk;
        a.diskWithDirectory = c.diskWithDirectory;
        kxtest::WriteFile(dir / "e.zip", BuildZip(a));
        CZipArchive zip;
        try {
            zip.Open(dir / "e.zip", CZipArchive::zipOpenReadOnly);
            ADD_FAILURE() << "opened with " << zip.GetCount() << " entries";
        } catch (const CZipException& e) {
            EXPECT_EQ(e.m_cause, c.cause);
        } catch (const nym::CFileException&) {
            EXPECT_EQ(0, c.cause);
        }
    }
}

// Names without the UTF-8 flag: the Unicode path extra field when its CRC-32
// matches the stored name, else code page 437; names of raw readers (pack
// archives) stay byte for byte.
TEST(ZipArchive, LegacyNamesAreReadAsUtf8) {
    kxtest::TempDir dir;
    // Builds a Unicode path extra field (id 0x7075): its size counts a version byte, a 4-byte CRC
    // of the stored name and the UTF-8 name. An x of 1 spoils the CRC.
    const auto unicodePath = [](const std::string& stored, const std::string& utf8, uint32_t x) {
        std::string field = "\x75\x70";
        const uint16_t size = static_cast<uint16_t>(5 + utf8.size());
        field += static_cast<char>(size & 0xff);
        field += static_cast<char>(size >> 8);
        field += '\x01';
        const uint32_t crc = kxtest::Crc32(stored) ^ x;
        for (int i = 0; i < 4; ++i)
            field += static_cast<char>(crc >> (8 * i));
        // A 4-byte field with a size of 0 comes first, so the reader must step over fields it does
        // not use.
        return std::string("\xfe\xca\x00\x00", 4) + field + utf8; // after an empty field
    };
    // Entries hold a code page 437 byte, an extra that matches, an extra whose CRC does not, bytes
    // that are valid UTF-8, and a flagged byte.
    BuiltArchive a{{Entry("dir/\x81"
                          "ber.txt",
                          "cp437"),
                    Entry("\x3f.txt", "extra"), Entry("\x8e.txt", "stale extra"),
                    Entry("\xc3\xa9t\xc3\xa9.txt", "utf-8 bytes"), Entry("\x82", "flagged")}};
    // The CRC is taken over "?.txt", the stored name, so the extra's UTF-8 name wins.
    a.entries[1].extra = unicodePath("?.txt", "\xe6\x97\xa5.txt", 0);
    // The CRC does not match, so "wrong.txt" is ignored and 0x8e is read as code page 437.
    a.entries[2].extra = unicodePath("\x8e.txt", "wrong.txt", 1);
    a.entries[4].flags = 0x800; // not UTF-8, but flagged so: kept as it is
    kxtest::WriteFile(dir / "n.zip", BuildZip(a));
    // Entry 3's bytes are already UTF-8, so they come back unchanged rather than being read as
    // code page 437.
    const std::vector<std::string> names = {"dir\\\xc3\xbc"
                                            "ber.txt",
                                            "\xe6\x97\xa5.txt", "\xc3\x84.txt",
                                            "\xc3\xa9t\xc3\xa9.txt", "\x82"};
    {
        CZipArchive zip;
        // zipOpen rather than zipOpenReadOnly, so that an entry can be appended.
        zip.Open(dir / "n.zip", CZipArchive::zipOpen);
        CZipFileHeader h;
        for (uint16_t i = 0; i < names.size(); ++i) {
            ASSERT_TRUE(zip.GetEntryInfo(h, i));
            EXPECT_EQ(h.GetName(), names[i]) << i;
        }
        EXPECT_EQ(ReadAll(zip, 0), "cp437");
        // Appending rewrites the directory: the old entries keep their stored
        // names (their local headers hold those), the new one is flagged UTF-8.
        CZipFileHeader added;
        added.SetName("\xc3\xbc.txt");
        // Appending takes three steps in order: BeginNewEntry, WriteNewEntry, EndNewEntry. Close
        // then writes the new directory.
        ASSERT_TRUE(zip.BeginNewEntry(added, 0));
        ASSERT_TRUE(zip.WriteNewEntry("new", 3));
        ASSERT_TRUE(zip.EndNewEntry());
        zip.Close();
    }
    CZipArchive zip;
    zip.Open(dir / "n.zip", CZipArchive::zipOpenReadOnly);
    ASSERT_EQ(zip.GetCount(), 6);
    CZipFileHeader h;
    for (uint16_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(zip.GetEntryInfo(h, i));
        EXPECT_EQ(h.GetName(), names[i]) << i;
        // The old entries keep both their names and their data after the rewrite.
        EXPECT_EQ(ReadAll(zip, i), a.entries[i].data);
    }
    ASSERT_TRUE(zip.GetEntryInfo(h, 5));
    EXPECT_EQ(h.GetName(), "\xc3\xbc.txt");
    EXPECT_TRUE(h.m_flags & CZipFileHeader::kFlagUtf8);
    EXPECT_TRUE(zip.ExtractEntry(nullptr, 0, 0, 0, dir / "out", true, nullptr, 65535));
    // Extraction uses the decoded name, so the file on disk has the UTF-8 name under a real
    // folder.
    EXPECT_EQ(kxtest::ReadFile(dir / "out/dir/\xc3\xbc"
                                     "ber.txt"),
              "cp437");

    CZipArchive raw;
    raw.KeepRawNames();
    raw.Open(dir / "n.zip", CZipArchive::zipOpenReadOnly);
    // A raw reader returns the stored bytes; only the first three entries are checked.
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(raw.GetEntryInfo(h, i));
        EXPECT_EQ(h.GetName(), a.entries[i].name) << i;
    }
}

TEST(ZipArchive, MissingMiddleVolumeIsAFileError) {
    kxtest::TempDir dir;
    // Volume 0 (s.z01) holds the data, the last volume (s.zip) the directory.
    std::string data = "volume zero data";
    BuiltArchive a{{Entry("a.txt", data)}};
    std::string whole = BuildZip(a);
    // The data goes to volume 0 (s.z01); the directory and the end record go to s.zip.
    const size_t dirAt = whole.find("PK\x01\x02");
    kxtest::WriteFile(dir / "s.z01", whole.substr(0, dirAt));
    std::string last = whole.substr(dirAt);
    // Directory at offset 0 of volume 1; this volume 1.
    const size_t end = last.find("PK\x05\x06");
    // In the end record, offset 4 holds this disk's number and offset 6 the disk holding the
    // directory; both become 1.
    last[end + 4] = 1;
    last[end + 6] = 1;
    // Offset 16 holds the directory's offset, now 0, since the directory starts s.zip.
    for (int i = 0; i < 4; ++i)
        last[end + 16 + i] = 0;
    kxtest::WriteFile(dir / "s.zip", last);
    CZipArchive zip;
    zip.Open(dir / "s.zip", CZipArchive::zipOpenReadOnly);
    // Entry data is read from s.z01 through the archive opened as s.zip.
    EXPECT_EQ(ReadAll(zip, 0), data);
    zip.Close();
    std::filesystem::remove(dir / "s.z01");
    // The volume before the last must be there to open the archive.
    EXPECT_THROW(zip.Open(dir / "s.zip", CZipArchive::zipOpenReadOnly), nym::CFileException);
}

TEST(ZipPath, Helpers) {
    // GetTitle drops the folder, with either separator, and the last extension.
    EXPECT_EQ(ZipPath::GetTitle("/a/b/1234.zip"), "1234");
    EXPECT_EQ(ZipPath::GetTitle("kx\\xml.qar"), "xml");
    // Only the last dot counts, and a dot in a folder name is not an extension.
    EXPECT_EQ(ZipPath::GetExtension("a/b.tar.gz"), ".gz");
    EXPECT_EQ(ZipPath::GetExtension("a.b/c"), "");
    EXPECT_EQ(ZipPath::GetFileName("kx\\sub\\f.txt"), "f.txt");
    EXPECT_EQ(ZipPath::GetDriveAndFolder("kx\\sub\\f.txt"), "kx\\sub\\");
    // Both the drive and the doubled backslash after it are removed.
    EXPECT_EQ(ZipPath::GetNameWithoutDrive("C:\\\\x\\y"), "x\\y");
    kxtest::TempDir dir;
    // Nested folders are made across mixed separators and a trailing one.
    EXPECT_TRUE(ZipPath::ForceDirectory(dir / "p/q\\r/"));
    // PathExists gives -1 for a folder, 1 for a file and 0 when nothing is there.
    EXPECT_EQ(ZipPath::PathExists(dir / "p/q/r"), -1);
    kxtest::WriteFile(dir / "f", "");
    EXPECT_EQ(ZipPath::PathExists(dir / "f"), 1);
    EXPECT_EQ(ZipPath::PathExists(dir / "none"), 0);
    // Fails when a file stands where a folder must be made.
    EXPECT_FALSE(ZipPath::ForceDirectory(dir / "f/sub"));
}

} // namespace
