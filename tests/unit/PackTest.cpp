/*
 * Tests the pack-archive reader and the file manager against archives written to disk. Helpers
 * build a pack with the pack writer and append a second copy of a name, or assemble hand-made
 * records through the zip builder. Each test then opens the result with CPakZip and checks which
 * entries read and what they hold. Later tests cover memory, mapped and disk files, and how the
 * manager maps data-folder paths to pack entries, both before and after Init and once a pack is
 * registered.
 */
#include "PackUtil.h"
#include "TestUtil.h"
#include "ZipBuilder.h"
#include "log/KXToolLogHandler.h"
#include "source/DirMgr.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymFileMgr.h"
#include "source/nymPakZip.h"

#include <filesystem>
#include <gtest/gtest.h>

using nymfile::CPakZip;

namespace {

// Adds one entry to an archive already open for writing, using the pack's own header builder.
// ASSERT_TRUE in a void helper only returns from the helper, so a refused entry does not stop the
// caller.
void Append(CZipArchive& zip, const std::string& name, const std::string& data) {
    CZipFileHeader header = nymfile::NewPackEntryHeader(name, 1700000000);
    ASSERT_TRUE(zip.BeginNewEntry(header, -1));
    zip.WriteNewEntry(data.data(), static_cast<uint32_t>(data.size()));
    zip.EndNewEntry();
}

// A pack archive as optimisation builds it, then one name appended again.
std::string MakePack(const kxtest::TempDir& dir) {
    const std::string path = dir / "kx.qar";
    kxtest::MakePack(path, {{"kx\\a.txt", "first copy"}, {"kx/Data/B.bin", "0123456789"}});
    CZipArchive again;
    nymfile::OpenPackArchive(again, path, false);
    // This name differs from the first entry only in case, so this third record, index 2, stands
    // in for record 0.
    Append(again, "KX\\A.TXT", "second copy");
    again.Close();
    return path;
}

TEST(PackArchive, LaterCopyCountsAndNamesCompareAsTheReaderDoes) {
    kxtest::TempDir dir;
    const std::string path = MakePack(dir);
    CPakZip pak;
    ASSERT_TRUE(pak.Open(path, true, false));
    // There are three records but only two names, because the later copy of a.txt hides the first.
    EXPECT_EQ(pak.EntryCount(), 2u);
    auto a = pak.GetFile("KX\\A.TXT", false);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->GetData(), a->GetSize()), "second copy");
    // The stored name is lowered even though the lookup used upper case. GetFile with false
    // ignores case, but a slash still does not match a backslash, as the next check shows.
    EXPECT_EQ(a->m_name, "kx\\a.txt");
    EXPECT_FALSE(pak.GetFile("kx/a.txt", false));
    // HasFile compares exactly against the lowered, backslash names, so the upper-case spelling
    // misses. B.bin, written as kx/Data/B.bin, is found only in its normalised form.
    EXPECT_FALSE(pak.HasFile("KX\\A.TXT"));
    EXPECT_TRUE(pak.HasFile("kx\\a.txt"));
    EXPECT_TRUE(pak.HasFile("kx\\data\\b.bin"));
    auto b = pak.GetFile("kx\\data\\b.bin", true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetSize(), 10u);
    // Loaded data carries a zero byte past its end, at index 10 for a ten-byte file.
    EXPECT_EQ(b->GetData()[10], 0);

    CPakZip checked;
    // Opened with the other pair of flags, the later copy still wins.
    ASSERT_TRUE(checked.Open(path, false, true));
    auto again = checked.GetFile("kx\\a.txt", false);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(again->GetData(), again->GetSize()), "second copy");

    CZipArchive zip;
    nymfile::OpenPackArchive(zip, path, true);
    // Record 0, the first copy, is not live; records 1 and 2 are.
    EXPECT_EQ(nymfile::LiveEntries(zip), (std::vector<uint16_t>{1, 2}));
}

TEST(PackArchive, WrittenAsTheFormatSays) {
    kxtest::TempDir dir;
    const std::string path = MakePack(dir);
    const std::string bytes = kxtest::ReadFile(path);
    // The comment is "0" enciphered.
    EXPECT_EQ(bytes.substr(bytes.size() - 3),
              std::string("\x01\x00", 2) + nymfile::RebuiltComment());
    // Flags 0x0009; the last byte of the deciphered encryption header is the time's high byte.
    EXPECT_EQ(bytes[6], 9);
    // Bytes 6 and 7 of the first local header are the flags word, little-endian: 9 then 0.
    EXPECT_EQ(bytes[7], 0);
    // The modification time sits at offset 10. Only the low byte of the name length at offset 26
    // is read, which is enough for these short names.
    const uint16_t time = static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8;
    const uint16_t nameLength = static_cast<uint8_t>(bytes[26]);
    // On disk, the name starts at offset 30 and is enciphered.
    EXPECT_EQ(nymfile::DecipherName(bytes.substr(30, nameLength)), "kx\\a.txt");
    CZipCrypto crypto;
    crypto.Init(nymfile::kPackPassword, nymfile::kPackPasswordLength);
    // The 12-byte encryption header follows the name. Once deciphered with the pack password, its
    // last two bytes hold the time, checked byte by byte.
    std::string header = bytes.substr(30 + nameLength, 12);
    crypto.Decode(header.data(), 12);
    EXPECT_EQ(static_cast<uint8_t>(header[11]), time >> 8);
    EXPECT_EQ(static_cast<uint8_t>(header[10]), time & 0xff);
    EXPECT_EQ(nymfile::kPackPasswordLength, 48u);
}

// Describes an entry as the pack writer makes one: enciphered name, deflated, encrypted with the
// pack password. Tests then change single fields of it.
kxtest::BuiltEntry PackEntry(const std::string& name, const std::string& data) {
    kxtest::BuiltEntry e;
    e.name = nymfile::EncipherName(name);
    e.data = data;
    e.deflate = true;
    e.password = std::string(nymfile::kPackPassword, nymfile::kPackPasswordLength);
    return e;
}

TEST(PackArchive, HostileRecordsAreRefusedNotAllocatedAndStoredEntriesRead) {
    kxtest::TempDir dir;
    kxtest::BuiltArchive a;
    a.entries = {PackEntry("huge", "tiny"), PackEntry("stored", "plain"), PackEntry("beyond", "x"),
                 PackEntry("good", "fine")};
    a.entries[0].uncomprSize = 0xffffffff; // 40 bytes claiming 4 GB
    a.entries[1].deflate = false;          // stored entries are read as they are
    // The compressed size is set far past the end of the file in both the central and the local
    // record, and the reader refuses the entry.
    a.entries[2].comprSize = 0x7fffffff;
    a.entries[2].localComprSize = 0x7fffffff;
    kxtest::WriteFile(dir / "h.qar", kxtest::BuildZip(a));
    CPakZip pak;
    ASSERT_TRUE(pak.Open(dir / "h.qar", false, true));
    EXPECT_FALSE(pak.GetFile("huge", false));
    auto stored = pak.GetFile("stored", false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->GetData(), stored->GetSize()), "plain");
    // The bad records before it do not keep the last, good entry from reading.
    EXPECT_FALSE(pak.GetFile("beyond", false));
    auto good = pak.GetFile("good", false);
    ASSERT_TRUE(good);
    EXPECT_EQ(std::string(good->GetData(), good->GetSize()), "fine");

    // Without an end record there is nothing, and no error.
    kxtest::WriteFile(dir / "none.qar", "not an archive at all");
    CPakZip none;
    // A file without an end record opens with zero entries, while a missing file fails to open.
    EXPECT_TRUE(none.Open(dir / "none.qar", true, false));
    EXPECT_EQ(none.EntryCount(), 0u);
    EXPECT_FALSE(none.Open(dir / "missing.qar", true, false));
}

// A deflated entry is read only when its stream inflates to exactly its size.
TEST(PackArchive, DeflatedEntriesMustInflateToTheirSize) {
    const std::string data(5000, 'd');
    const std::string stream = kxtest::Deflate(data);
    const struct {
        const char* name;
        int64_t uncomprSize;
        std::string stream;
        bool reads;
    } cases[] = {
        {"intact", -1, stream, true},
        {"claims one more", 5001, stream, false},
        {"claims one less", 4999, stream, false},
        {"cut short", -1, stream.substr(0, stream.size() - 2), false},
        {"reserved block type", -1, std::string("\x07\x00\x00\x00", 4), false},
        // Bytes after the end of the stream are not looked at.
        {"bytes after the stream", -1, stream + "trailing", true},
    };
    kxtest::TempDir dir;
    kxtest::BuiltArchive a;
    for (const auto& c : cases) {
        a.entries.push_back(PackEntry(c.name, data));
        // The cases with -1 read when their stream is intact, so -1 leaves a size matching the
        // 5000 bytes. The sizes 5001 and 4999 miss by one either way.
        a.entries.back().uncomprSize = c.uncomprSize;
        // The given stream replaces the deflated bytes, so a cut or malformed stream sits behind
        // otherwise sound headers.
        a.entries.back().stream = c.stream;
    }
    kxtest::WriteFile(dir / "d.qar", kxtest::BuildZip(a));
    CPakZip pak;
    ASSERT_TRUE(pak.Open(dir / "d.qar", false, true));
    for (const auto& c : cases) {
        auto file = pak.GetFile(c.name, false);
        // The case name tags any failure, and a wrong outcome stops before the content check.
        ASSERT_EQ(static_cast<bool>(file), c.reads) << c.name;
        if (file) {
            EXPECT_EQ(std::string(file->GetData(), file->GetSize()), data) << c.name;
        }
    }
}

TEST(PackArchive, RegisterFilesBuildsVirtualPaths) {
    kxtest::TempDir dir;
    const std::string path = MakePack(dir);
    const std::string numbered = dir / "KX_0001.qar";
    std::filesystem::copy_file(path, numbered);
    CPakZip pak;
    ASSERT_TRUE(pak.Open(numbered, false, false));
    nymfile::FileIndex plain, stripped;
    pak.RegisterFiles(plain, false);
    pak.RegisterFiles(stripped, true);
    const std::string lower = nymfile::ToLower(numbered);
    // Without the flag, the key is the lowered archive path with its four-character extension cut,
    // then the entry name: …\kx_0001\kx\a.txt.
    EXPECT_EQ(plain.at(lower.substr(0, lower.size() - 4) + "\\kx\\a.txt"), lower);
    // With true, nine characters are cut, dropping "_0001.qar", which gives …\kx\kx\a.txt. Both
    // keys map to the archive's lowered path.
    EXPECT_EQ(stripped.at(lower.substr(0, lower.size() - 9) + "\\kx\\a.txt"), lower);
}

TEST(FileLibrary, MemoryFilesAndDiskLoading) {
    kxtest::TempDir dir;
    kxtest::WriteFile(dir / "empty", "");
    kxtest::WriteFile(dir / "ten", "0123456789");
    nymfile::CFileMgr mgr;
    auto empty = mgr.LoadDiskFile(dir / "empty", true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetSize(), 0u);
    // Even an empty file gets a zero byte after its data.
    EXPECT_EQ(empty->GetData()[0], 0);
    EXPECT_FALSE(mgr.LoadDiskFile(dir.Path(), false)); // a folder
    EXPECT_FALSE(mgr.LoadDiskFile(dir / "missing", false));

    auto ten = mgr.LoadDiskFile(dir / "ten", false);
    ASSERT_TRUE(ten);
    EXPECT_TRUE(ten->Seek(10, 0));
    // Origin 0 may reach the end but not one past it, and the failed seek leaves the position at
    // 10.
    EXPECT_FALSE(ten->Seek(11, 0));
    EXPECT_EQ(ten->Tell(), 10u);
    // Origin 1 is relative to the current position: 10 − 4 = 6.
    EXPECT_TRUE(ten->Seek(-4, 1));
    char buf[8] = {};
    // Read returns false when fewer bytes remain than were asked for, yet it still copies those
    // four.
    EXPECT_FALSE(ten->Read(buf, 8)); // clamped to the four bytes left
    EXPECT_EQ(std::string(buf), "6789");
    // An unknown origin returns true.
    EXPECT_TRUE(ten->Seek(99, 7)); // other origins change nothing

    nymfile::CMMF mapped;
    ASSERT_TRUE(mapped.OpenDisk(dir / "ten"));
    EXPECT_EQ(mapped.GetSize(), 10u);
    // Origin 2 counts from the end: 10 − 3 = 7.
    EXPECT_TRUE(mapped.Seek(-3, 2));
    EXPECT_FALSE(mapped.Read(buf, 8));
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_FALSE(mapped.Seek(11, 0));
    EXPECT_TRUE(mapped.CloseDisk());
    // A second close fails.
    EXPECT_FALSE(mapped.CloseDisk());

    nymfile::CFileDsk disk;
    ASSERT_TRUE(disk.OpenDisk(dir / "ten"));
    EXPECT_TRUE(disk.Seek(2, 0));
    EXPECT_TRUE(disk.Read(buf, 3));
    // A read advances the position: 2 + 3 = 5.
    EXPECT_EQ(disk.Tell(), 5u);
}

TEST(FileLibrary, ManagerResolvesPackPathsOnceInitialised) {
    auto* log = nymLog::KXToolLogHandler::Instance();
    log->ResetForTest();
    nymLog::SetLogLevel(6, "", 1);
    nym::DirMgr().SetFromExecutable("/games/Kestrane/launcher");
    nymfile::CFileMgr mgr;
    std::string archive, entry, full;
    mgr.GetFileName("kx\\xml\\a.xml", &archive, &entry, &full);
    // Before Init, the manager resolves nothing and logs the path it was asked for.
    EXPECT_EQ(full, "");
    EXPECT_NE(log->GetRecentLines().find("nymFileMgr("), std::string::npos);
    EXPECT_NE(log->GetRecentLines().find("[GetFileName] CFileMgr not init (kx\\xml\\a.xml)"),
              std::string::npos);
    mgr.Init(false);
    EXPECT_TRUE(mgr.IsInit());
    mgr.GetFileName("XML\\Sub\\A.xml", &archive, &entry, &full);
    // After Init, the first folder names the archive, with an upper-case QAR. The lowered rest is
    // the entry, and the full path is built from the executable's parent folder with kx added.
    EXPECT_EQ(archive, "xml.QAR");
    EXPECT_EQ(entry, "sub\\a.xml");
    EXPECT_EQ(full, "\\games\\kx\\xml\\sub\\a.xml");
}

} // namespace

namespace {

// A registered pack archive serves its entries by the paths of the data
// folder: "xml\sub\a.xml" is entry "sub\a.xml" of kx/xml.qar, in any case.
TEST(FileLibrary, ManagerServesFilesFromARegisteredPackArchive) {
    kxtest::TempDir dir;
    std::filesystem::create_directories(dir / "Kestrane");
    std::filesystem::create_directories(dir / "kx");
    nym::DirMgr().SetFromExecutable(dir / "Kestrane/launcher");
    kxtest::MakePack(dir / "kx/xml.qar", {{"sub\\a.xml", "<a/>"}});
    nymfile::CFileMgr mgr;
    mgr.Init(false);
    ASSERT_TRUE(mgr.AddPakFile(dir / "kx/xml.qar", false, false));
    EXPECT_TRUE(mgr.IsFileInPak("XML\\Sub\\A.xml"));
    // LoadFile also accepts forward slashes.
    auto file = mgr.LoadFile("xml/sub/a.xml", false);
    ASSERT_TRUE(file);
    EXPECT_EQ(std::string(file->GetData(), file->GetSize()), "<a/>");
    EXPECT_FALSE(mgr.LoadFile("xml\\sub\\missing.xml", false));
    // Removal matches the archive path whatever its case.
    mgr.RemovePakFiles(dir / "kx/XML.QAR");
    EXPECT_FALSE(mgr.IsFileInPak("xml\\sub\\a.xml"));
}

} // namespace
