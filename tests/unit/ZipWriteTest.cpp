/*
 * Exercises CZipArchive's write path. Entries are added with BeginNewEntry, WriteNewEntry and
 * EndNewEntry in that order, then the file is reopened and checked by reading back, by inspecting
 * raw bytes, by the system unzip, or in bulk through LocateEntries and CheckLocatedEntries.
 * Fixtures the writer cannot make itself come from ZipBuilder or from patching files directly:
 * stubbed, full, near-4 GiB and damaged archives. Each test works in its own TempDir.
 */
#include "TestUtil.h"
#include "ZipBuilder.h"
#include "zip/ZipArchive.h"
#include "zip/ZipEntryCheck.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Reads in 4096-byte pieces until ReadEntry returns 0, and expects CloseEntry to report 1 after
// that full read.
std::string ReadEntry(CZipArchive& zip, uint16_t index) {
    EXPECT_TRUE(zip.OpenEntry(index));
    std::string out, buf(4096, '\0');
    for (uint32_t n; (n = zip.ReadEntry(buf.data(), 4096)) > 0;)
        out.append(buf.data(), n);
    EXPECT_EQ(zip.CloseEntry(nullptr), 1);
    return out;
}

// Level -1 and attributes 0x20 are passed through unless a caller overrides them. Data is written
// in pieces of at most 50000 bytes, so 600000 bytes take 12 calls. An empty string takes none.
void AddEntry(CZipArchive& zip, const std::string& name, const std::string& data, int level = -1,
              uint32_t attributes = 0x20) {
    CZipFileHeader header;
    header.SetName(name);
    header.m_externalAttr = attributes;
    ASSERT_TRUE(zip.BeginNewEntry(header, level));
    // Written in pieces, so that the compression buffer fills more than once.
    for (size_t at = 0; at < data.size(); at += 50000)
        ASSERT_TRUE(zip.WriteNewEntry(
            data.data() + at, static_cast<uint32_t>(std::min<size_t>(50000, data.size() - at))));
    ASSERT_TRUE(zip.EndNewEntry());
}

// A linear congruential generator with a fixed seed, so every call with the same n gives identical
// bytes and tests can rebuild expected content. Each byte is bits 16 to 23 of the state.
std::string Noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// With no entries the file is only the 22-byte end record; a 4-byte comment makes it 26. Reopening
// with zipCreate replaces the file instead of adding to it.
TEST(ZipWrite, EmptyArchiveIsAnEndRecord) {
    kxtest::TempDir dir;
    CZipArchive zip;
    zip.Open(dir / "e.zip", CZipArchive::zipCreate);
    zip.Close();
    EXPECT_EQ(kxtest::ReadFile(dir / "e.zip").size(), 22u);
    zip.Open(dir / "e.zip", CZipArchive::zipCreate);
    ASSERT_TRUE(zip.SetArchiveComment("note", 4));
    zip.Close();
    EXPECT_EQ(kxtest::ReadFile(dir / "e.zip").size(), 26u);
    zip.Open(dir / "e.zip", CZipArchive::zipOpenReadOnly);
    EXPECT_EQ(zip.GetCount(), 0);
}

TEST(ZipWrite, EntriesRoundTripAndUnzipAcceptsThem) {
    kxtest::TempDir dir;
    // 600000 bytes: 300000 of noise, then 300000 repeats of 'r'.
    const std::string big = Noise(300000) + std::string(300000, 'r');
    {
        CZipArchive zip;
        zip.Open(dir / "w.zip", CZipArchive::zipCreate);
        AddEntry(zip, "dir\\big.bin", big);
        AddEntry(zip, "stored.txt", "stored data", 0);
        AddEntry(zip, "empty.txt", "");
        AddEntry(zip, "folder\\", "", -1, 0x10);
        // An empty name is accepted; the test expects it to read back as "file5".
        AddEntry(zip, "", "nameless");
        zip.Close();
    }
    CZipArchive zip;
    zip.Open(dir / "w.zip", CZipArchive::zipOpenReadOnly);
    ASSERT_EQ(zip.GetCount(), 5);
    CZipFileHeader h;
    zip.GetEntryInfo(h, 0);
    EXPECT_EQ(h.GetName(), "dir\\big.bin");
    EXPECT_EQ(h.m_method, 8);
    // Flags 0 means the unencrypted entry needed no data descriptor.
    EXPECT_EQ(h.m_flags, 0);
    EXPECT_EQ(ReadEntry(zip, 0), big);
    zip.GetEntryInfo(h, 1);
    EXPECT_EQ(h.m_method, 0);
    EXPECT_EQ(ReadEntry(zip, 1), "stored data");
    EXPECT_EQ(ReadEntry(zip, 2), "");
    zip.GetEntryInfo(h, 3);
    EXPECT_EQ(h.m_method, 0); // a folder is always stored
    zip.GetEntryInfo(h, 4);
    EXPECT_EQ(h.GetName(), "file5");
    zip.Close();

    // unzip -t must exit 0. -Z1 lists one name per line, and it shows forward slashes where
    // GetName returned backslashes.
    auto unzip = kxtest::Run({"/usr/bin/unzip", "-t", dir / "w.zip"});
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out;
    auto listed = kxtest::Run({"/usr/bin/unzip", "-Z1", dir / "w.zip"});
    EXPECT_EQ(listed.out, "dir/big.bin\nstored.txt\nempty.txt\nfolder/\nfile5\n");
}

TEST(ZipWrite, EncryptedEntriesCarryDescriptorAndFinalLocalValues) {
    kxtest::TempDir dir;
    const std::string data = Noise(100000);
    {
        CZipArchive zip;
        zip.Open(dir / "c.zip", CZipArchive::zipCreate);
        zip.SetPassword("pw");
        AddEntry(zip, "secret.bin", data);
        zip.Close();
    }
    const std::string bytes = kxtest::ReadFile(dir / "c.zip");
    // Little-endian readers over the raw file, matching how the records are laid out.
    auto u16 = [&](size_t at) {
        return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
    };
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
    };
    // Flags 9 is bit 0 (encrypted) plus bit 3 (descriptor). In the first local record the CRC sits
    // at offset 14, the compressed size at 18 and the uncompressed size at 22; they must hold the
    // final values even though a descriptor follows.
    EXPECT_EQ(u16(6), 9); // flags: encrypted, descriptor follows
    const uint32_t compressed = u32(18);
    EXPECT_EQ(u32(14), kxtest::Crc32(data));
    EXPECT_EQ(u32(22), data.size());
    // A 30-byte local header plus the 10-byte name "secret.bin", then the data: for example, a
    // compressed size of 1000 puts the descriptor at 1040.
    const size_t descriptor = 30 + 10 + compressed;
    EXPECT_EQ(u32(descriptor), 0x08074b50u);
    EXPECT_EQ(u32(descriptor + 4), kxtest::Crc32(data));
    EXPECT_EQ(u32(descriptor + 8), compressed); // includes the 12-byte encryption header

    CZipArchive zip;
    zip.Open(dir / "c.zip", CZipArchive::zipOpenReadOnly);
    // Without a password the enciphered entry cannot be opened; it opens once SetPassword is
    // called.
    EXPECT_FALSE(zip.OpenEntry(0));
    zip.SetPassword("pw");
    EXPECT_EQ(ReadEntry(zip, 0), data);
}

TEST(ZipWrite, AppendingCutsTheOldDirectoryAndUnchangedArchivesStayAsTheyWere) {
    kxtest::TempDir dir;
    {
        CZipArchive zip;
        zip.Open(dir / "a.zip", CZipArchive::zipCreate);
        AddEntry(zip, "one.txt", "1");
        AddEntry(zip, "two.txt", "2");
        zip.Close();
    }
    // The first reopen only reads, so Close must leave the file byte for byte as it was.
    const std::string before = kxtest::ReadFile(dir / "a.zip");
    {
        CZipArchive zip;
        zip.Open(dir / "a.zip", CZipArchive::zipOpen);
        EXPECT_EQ(ReadEntry(zip, 1), "2");
        zip.Close();
    }
    EXPECT_EQ(kxtest::ReadFile(dir / "a.zip"), before);
    CZipFileHeader added;
    {
        CZipArchive zip;
        zip.Open(dir / "a.zip", CZipArchive::zipOpen);
        zip.SetFindFast(true);
        AddEntry(zip, "three.txt", "3");
        // The entry added in this session must be findable at index 2 before Close.
        EXPECT_EQ(zip.FindEntry("three.txt", true), 2);
        ASSERT_TRUE(zip.GetEntryInfo(added, 2));
        zip.Close();
    }
    const std::string after = kxtest::ReadFile(dir / "a.zip");
    // Everything before the old central directory must survive. The new local record is the first
    // one found from that point, and the new directory must start right after its 30-byte header,
    // the 9-byte name "three.txt" and its compressed data.
    const size_t oldDirectory = before.find("PK\x01\x02");
    EXPECT_EQ(after.substr(0, oldDirectory), before.substr(0, oldDirectory));
    EXPECT_EQ(after.find("PK\x01\x02"),
              after.find("PK\x03\x04", oldDirectory) + 30 + 9 + added.m_comprSize);
    // Counts end-record signatures: the old one must be gone, leaving exactly one.
    size_t directories = 0;
    for (size_t at = 0; (at = after.find("PK\x05\x06", at)) != std::string::npos; ++at)
        ++directories;
    EXPECT_EQ(directories, 1u);
    CZipArchive zip;
    zip.Open(dir / "a.zip", CZipArchive::zipOpenReadOnly);
    ASSERT_EQ(zip.GetCount(), 3);
    EXPECT_EQ(ReadEntry(zip, 0), "1");
    EXPECT_EQ(ReadEntry(zip, 2), "3");
}

TEST(ZipWrite, CopyingKeepsMethodRawNamesAndStubOffsets) {
    kxtest::TempDir dir;
    // Both entries get names enciphered with "pw", but their data is not enciphered. There is a
    // 4-byte "STUB" prefix.
    kxtest::BuiltArchive source;
    kxtest::BuiltEntry stored;
    stored.name = kxtest::Encrypt("pw", "kx\\stored.txt");
    stored.data = "kept stored";
    kxtest::BuiltEntry deflated = stored;
    deflated.name = kxtest::Encrypt("pw", "kx\\deflated.txt");
    deflated.deflate = true;
    deflated.data = std::string(10000, 'd');
    source.entries = {stored, deflated};
    source.prefix = "STUB";
    kxtest::WriteFile(dir / "src.zip", kxtest::BuildZip(source));
    // The target has a stub too: offsets stay relative to the archive.
    kxtest::WriteFile(dir / "dst.zip", kxtest::BuildZip(source));

    CZipArchive from, to;
    from.KeepRawNames();
    from.Open(dir / "src.zip", CZipArchive::zipOpenReadOnly);
    from.SetPassword("pw");
    from.DecryptNames();
    to.KeepRawNames();
    to.Open(dir / "dst.zip", CZipArchive::zipOpen);
    to.SetPassword("pw");
    // The test calls KeepRawNames before Open, and DecryptNames after SetPassword.
    for (uint16_t i = 0; i < 2; ++i) {
        CZipFileHeader header;
        ASSERT_TRUE(from.OpenEntry(i));
        from.GetEntryInfo(header, i);
        ASSERT_TRUE(to.BeginNewEntry(header, -1));
        std::string buf(1 << 20, '\0');
        uint32_t n;
        // Reads 1 MiB at a time and stops at the first short read. The entries hold 11 and 10000
        // bytes, so each copy is one read and one write.
        do {
            n = from.ReadEntry(buf.data(), static_cast<uint32_t>(buf.size()));
            to.WriteNewEntry(buf.data(), n);
        } while (n == buf.size());
        ASSERT_TRUE(to.EndNewEntry());
        from.CloseEntry(nullptr);
    }
    to.Close();

    CZipArchive check;
    check.KeepRawNames();
    check.Open(dir / "dst.zip", CZipArchive::zipOpenReadOnly);
    check.SetPassword("pw");
    check.DecryptNames();
    // The copies are enciphered under "pw" with a descriptor (flags 9). The stored entry stays
    // method 0 even though level -1 was passed. GetName keeps the raw enciphered bytes, while
    // m_lookupName holds the deciphered name.
    ASSERT_EQ(check.GetCount(), 4);
    CZipFileHeader h;
    check.GetEntryInfo(h, 2);
    EXPECT_EQ(h.m_method, 0);
    EXPECT_EQ(h.m_flags, 9);
    EXPECT_EQ(h.GetName(), stored.name);
    EXPECT_EQ(h.m_lookupName, "kx\\stored.txt");
    check.GetEntryInfo(h, 3);
    EXPECT_EQ(h.m_method, 8);
    EXPECT_EQ(ReadEntry(check, 2), "kept stored");
    EXPECT_EQ(ReadEntry(check, 3), std::string(10000, 'd'));
}

TEST(ZipWrite, Refusals) {
    kxtest::TempDir dir;
    CZipArchive zip;
    CZipFileHeader header;
    // An archive that was never opened refuses all four calls.
    EXPECT_FALSE(zip.BeginNewEntry(header));
    EXPECT_FALSE(zip.SetArchiveComment("x", 1));
    EXPECT_FALSE(zip.WriteNewEntry("x", 1));
    EXPECT_FALSE(zip.EndNewEntry());

    // A full archive takes no more entries.
    kxtest::BuiltArchive full;
    kxtest::BuiltEntry tiny;
    tiny.name = "t";
    // 65535 copies of an empty entry named "t" fill every count the end record's 16-bit fields can
    // hold.
    full.entries.assign(65535, tiny);
    kxtest::WriteFile(dir / "full.zip", kxtest::BuildZip(full));
    zip.Open(dir / "full.zip", CZipArchive::zipOpen);
    EXPECT_EQ(zip.GetCount(), 65535);
    EXPECT_FALSE(zip.BeginNewEntry(header));
    zip.Close();

    // An over-long name: cause 16.
    CZipArchive other;
    other.Open(dir / "long.zip", CZipArchive::zipCreate);
    // 70000 exceeds the 65535 a 16-bit name-length field can hold; BeginNewEntry must throw rather
    // than return false.
    header.SetName(std::string(70000, 'n'));
    try {
        other.BeginNewEntry(header);
        ADD_FAILURE();
    } catch (const CZipException& e) {
        EXPECT_EQ(e.m_cause, 16);
    }
    // A source file that does not exist is refused.
    header.SetName("n");
    // The third argument names a source file; a path that does not exist makes BeginNewEntry
    // return false.
    EXPECT_FALSE(other.BeginNewEntry(header, -1, (dir / "missing").c_str()));
}

} // namespace

namespace {

void OneEntryArchive(const std::string& path) {
    CZipArchive zip;
    zip.Open(path, CZipArchive::zipCreate);
    AddEntry(zip, "a.txt", "a");
    zip.Close();
}

// Other writers are denied: a second writer (or a reader) of an archive
// being written is refused as a sharing violation; readers share.
TEST(ZipWrite, WritersHoldTheArchiveAlone) {
    kxtest::TempDir dir;
    OneEntryArchive(dir / "a.zip");
    // Returns true when a second CZipArchive can open and close the file. A refusal must be a
    // CFileException with sharingViolation, or the test fails through EXPECT_EQ.
    const auto opens = [&](int mode) {
        CZipArchive other;
        try {
            other.Open(dir / "a.zip", mode);
            other.Close();
            return true;
        } catch (const nym::CFileException& e) {
            EXPECT_EQ(e.m_cause, nym::CFileException::sharingViolation);
            return false;
        }
    };
    CZipArchive writer;
    writer.Open(dir / "a.zip", CZipArchive::zipOpen);
    EXPECT_FALSE(opens(CZipArchive::zipOpen));
    EXPECT_FALSE(opens(CZipArchive::zipOpenReadOnly));
    writer.Close();
    CZipArchive reader;
    reader.Open(dir / "a.zip", CZipArchive::zipOpenReadOnly);
    EXPECT_TRUE(opens(CZipArchive::zipOpenReadOnly));
    EXPECT_FALSE(opens(CZipArchive::zipOpen));
    reader.Close();
}

// Positions are 32-bit fields: an entry that could not start below 4 GiB is
// refused before the archive's directory is cut off.
TEST(ZipWrite, NothingIsWrittenPastTheFormatsLimit) {
    kxtest::TempDir dir;
    OneEntryArchive(dir / "a.zip");
    // The directory moved near 4 GiB, the bytes before it a hole.
    std::string bytes = kxtest::ReadFile(dir / "a.zip");
    // tail is the central directory plus the end record, from the first central signature to the
    // end of the file.
    const size_t start = bytes.find("PK\x01\x02");
    std::string tail = bytes.substr(start);
    // The end record's directory-offset field, at byte 16 of the record, is rewritten
    // little-endian to 0xffffffff - 40.
    const uint64_t at = 0xffffffffull - 40;
    const size_t end = tail.rfind("PK\x05\x06");
    for (int i = 0; i < 4; ++i)
        tail[end + 16 + static_cast<size_t>(i)] = static_cast<char>(at >> (8 * i));
    // Cutting the file to at and writing tail there leaves the bytes before it as a hole, so the
    // directory really starts where the end record now says.
    std::filesystem::resize_file(dir / "a.zip", at);
    {
        std::FILE* f = std::fopen((dir / "a.zip").c_str(), "r+b");
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        std::fwrite(tail.data(), 1, tail.size(), f);
        std::fclose(f);
    }
    // Recorded so the test can confirm afterwards that the refused entry changed the file's length
    // not at all.
    const uint64_t size = std::filesystem::file_size(dir / "a.zip");
    CZipArchive zip;
    zip.Open(dir / "a.zip", CZipArchive::zipOpen);
    CZipFileHeader header;
    header.SetName("b.txt");
    try {
        zip.BeginNewEntry(header);
        ADD_FAILURE() << "an entry past 4 GiB was begun";
    } catch (const CZipException& e) {
        EXPECT_EQ(e.m_cause, CZipException::tooBig);
    }
    zip.Close();
    EXPECT_EQ(std::filesystem::file_size(dir / "a.zip"), size);
    CZipArchive again;
    again.Open(dir / "a.zip", CZipArchive::zipOpenReadOnly);
    // The original entry must still read back: the directory was not cut off.
    EXPECT_EQ(ReadEntry(again, 0), "a");
}

} // namespace

namespace {

// SHA-256 of the whole string in one Update, for comparison with what CheckLocatedEntries reports.
nym::Sha256Digest Sha256Of(const std::string& data) {
    nym::CSha256 hash;
    hash.Update(data.data(), data.size());
    return hash.Final();
}

} // namespace

// Many entries checked at once: enciphered and plain, stored and deflated,
// of every size from empty to several pieces long, with two of them damaged
// inside their stored bytes (the directory still promises the old CRC).
TEST(ZipWrite, EntriesCheckedTogetherFindExactlyTheDamagedOnes) {
    kxtest::TempDir dir;
    const std::string path = dir / "many.zip";
    struct Item {
        std::string data;
        int level;
        bool enciphered;
        bool damaged;
    };
    std::vector<Item> items;
    // More entries than are deciphered side by side (48 with AVX-512).
    for (int i = 0; i < 80; ++i) {
        // Every fifth entry is empty. The others are (i*i*997+i) mod 150000 bytes, half noise and
        // half one letter: i=7 gives 48860 bytes, and i=18 gives 323046 mod 150000 = 23046.
        const size_t size = i % 5 == 0 ? 0 : static_cast<size_t>(i * i * 997 + i) % 150000;
        std::string data = Noise(size / 2) + std::string(size - size / 2, char('a' + i % 26));
        // Level 0 when i is a multiple of 3, otherwise 6; enciphered unless i%4 is 1. So the
        // damaged entries are 7 (deflated, enciphered) and 18 (stored, enciphered).
        items.push_back({std::move(data), i % 3 == 0 ? 0 : 6, i % 4 != 1, i == 7 || i == 18});
    }
    items.push_back({Noise(3000000), 0, true, false}); // several pieces long
    {
        CZipArchive zip;
        zip.Open(path, CZipArchive::zipCreate);
        for (size_t i = 0; i < items.size(); ++i) {
            // Plain entries are written after SetPassword(nullptr), so one archive mixes both
            // kinds.
            zip.SetPassword(items[i].enciphered ? "secret" : nullptr);
            AddEntry(zip, "e" + std::to_string(i), items[i].data, items[i].level);
        }
        zip.Close();
    }
    // Indexes run from 80 down to 0, so results are matched through e.index and not through their
    // position.
    std::vector<uint16_t> indexes;
    for (size_t i = items.size(); i-- > 0;)
        indexes.push_back(static_cast<uint16_t>(i));
    {
        CZipArchive zip;
        zip.Open(path, CZipArchive::zipOpenReadOnly);
        zip.SetPassword("secret");
        // Located once, only to learn where each entry's data starts. The archive is closed before
        // the file is patched through an fstream.
        const auto located = LocateEntries(zip, indexes);
        zip.Close();
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        for (const CheckedEntry& e : located)
            if (items[e.index].damaged) {
                ASSERT_GT(e.header.m_comprSize, 20u);
                // One bit flipped: a byte overwritten with a fixed value is
                // sometimes the byte that was there.
                const auto at = static_cast<std::streamoff>(e.start + e.header.m_comprSize / 2);
                file.seekg(at);
                const char byte = static_cast<char>(file.get() ^ 0x01);
                file.seekp(at);
                file.put(byte);
            }
    }
    // The same check runs on one and on two threads. done must count every entry, 81 in all.
    for (unsigned threads : {1u, 2u}) {
        CZipArchive zip;
        zip.Open(path, CZipArchive::zipOpenReadOnly);
        zip.SetPassword("secret");
        auto entries = LocateEntries(zip, indexes);
        std::atomic<size_t> done{0};
        CheckLocatedEntries(zip, entries, {.hash = true, .threads = threads, .done = &done});
        EXPECT_EQ(done.load(), items.size());
        for (const CheckedEntry& e : entries) {
            const Item& item = items[e.index];
            SCOPED_TRACE("entry " + std::to_string(e.index) + ", threads " +
                         std::to_string(threads));
            // Damaged entries must report a nonzero cause. All others must report 0 and the
            // SHA-256 of their original data.
            if (item.damaged) {
                EXPECT_NE(e.cause, 0);
            } else {
                EXPECT_EQ(e.cause, 0);
                EXPECT_EQ(e.sha256, Sha256Of(item.data));
            }
        }
    }
}
