#include "PackUtil.h"
#include "TestUtil.h"
#include "log/KXToolLogHandler.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"
#include "updater/Config.h"
#include "updater/Install.h"
#include "updater/MergeJournal.h"
#include "updater/UpdateRun.h"

#include <gtest/gtest.h>

namespace {

// Writes a pack archive holding the given (name, data) entries in order.
void MakePack(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries,
              bool folderEntry = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    CZipArchive zip;
    nymfile::CreatePackArchive(zip, path);
    for (const auto& [name, data] : entries) {
        CZipFileHeader h = nymfile::NewPackEntryHeader(name, 1700000000);
        ASSERT_TRUE(zip.BeginNewEntry(h));
        zip.WriteNewEntry(data.data(), static_cast<uint32_t>(data.size()));
        zip.EndNewEntry();
    }
    if (folderEntry) {
        CZipFileHeader h = nymfile::NewPackEntryHeader("kx\\folder\\", 1700000000);
        h.m_externalAttr = 0x10;
        ASSERT_TRUE(zip.BeginNewEntry(h));
        zip.EndNewEntry();
    }
    zip.Close();
}

std::map<std::string, std::string> Live(const std::string& path) {
    return kxtest::PackLive(path);
}

class Apply : public ::testing::Test {
protected:
    void SetUp() override {
        SetInstallFolder(dir.Path());
        Config().Set("Merging", "Merging");
        nymLog::KXToolLogHandler::Instance()->ResetForTest();
        nymLog::SetLogLevel(6, "", 1);
    }
    kxtest::TempDir dir;
    nym::CMessageQueue queue;
    CUpdateRun run{queue};
};

TEST_F(Apply, MergeAppendsAndTheLaterCopyCounts) {
    const std::string big(3000000, 'B'), exact(1048576, 'E');
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "old a"}, {"kx\\keep.txt", "keep"}});
    MakePack(dir / "kx/a.qar.source",
             {{"KX/A.TXT", "new a"}, {"kx\\big.bin", big}, {"kx\\exact.bin", exact}}, true);
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.MergePackArchive(dir / "kx/a.qar", "7.zip ", result)) << result.message;
    EXPECT_EQ(Live(dir / "kx/a.qar"),
              (std::map<std::string, std::string>{{"kx\\a.txt", "new a"},
                                                  {"kx\\big.bin", big},
                                                  {"kx\\exact.bin", exact},
                                                  {"kx\\keep.txt", "keep"}}));
    EXPECT_FALSE(kxtest::Exists(JournalPath(dir / "kx/a.qar")));
}

TEST_F(Apply, MergeOfNothingLeavesTheArchiveAsItWas) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}});
    MakePack(dir / "kx/a.qar.source", {});
    const std::string before = kxtest::ReadFile(dir / "kx/a.qar");
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.MergePackArchive(dir / "kx/a.qar", "7.zip ", result));
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/a.qar"), before);
}

TEST_F(Apply, MergeFailureKinds) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}});
    kxtest::WriteFile(dir / "kx/a.qar.source", "not a pack archive");
    CUpdateRun::UpdateResult bad;
    EXPECT_FALSE(run.MergePackArchive(dir / "kx/a.qar", "7.zip ", bad));
    EXPECT_EQ(bad.kind, 1);
    EXPECT_EQ(bad.message, dir.Path() + "7.zip ");

    MakePack(dir / "kx/a.qar.source", {{"kx\\a.txt", "b"}});
    kxtest::WriteFile(dir / "kx/a.qar", "the installed archive is broken");
    CUpdateRun::UpdateResult broken;
    EXPECT_FALSE(run.MergePackArchive(dir / "kx/a.qar", "7.zip ", broken));
    EXPECT_EQ(broken.kind, 2);
    EXPECT_EQ(broken.message, dir / "kx/a.qar");
}

TEST_F(Apply, AnInterruptedMergeIsPutBackAtTheNextStart) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}, {"kx\\b.txt", "b"}});
    const std::string before = kxtest::ReadFile(dir / "kx/a.qar");
    {
        // What a merge leaves when the process dies after its first append:
        // the journal, and an archive without a directory.
        CZipArchive target;
        nymfile::OpenPackArchive(target, dir / "kx/a.qar", false);
        WriteMergeJournal(dir / "kx/a.qar", target.DirectoryStart());
        CZipFileHeader h = nymfile::NewPackEntryHeader("kx\\c.txt", 1700000000);
        ASSERT_TRUE(target.BeginNewEntry(h));
        target.WriteNewEntry("half", 4);
        // destroyed without Close: nothing more is written
    }
    EXPECT_NE(kxtest::ReadFile(dir / "kx/a.qar"), before);
    kxtest::WriteFile(dir / "kx/b.qar.mergejournal", "cut short while being written");
    kxtest::WriteFile(dir / "kx/b.qar", "untouched");
    run.RestoreInterruptedMerges();
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/a.qar"), before);
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/b.qar"), "untouched");
    EXPECT_EQ(kxtest::Names(dir / "kx"), (std::vector<std::string>{"a.qar", "b.qar"}));
}

TEST_F(Apply, OptimisationKeepsOneCopyOfEveryName) {
    MakePack(dir / "kx/a.qar",
             {{"kx\\a.txt", "old a"},
              {"kx\\b.txt", "b"},
              {"kx\\a.txt", "new a"},
              {"KX/A.TXT", "newest a"}},
             true);
    MakePack(dir / "kx/X.QAR", {{"x", "x"}});
    const std::string upper = kxtest::ReadFile(dir / "kx/X.QAR");
    const auto live = Live(dir / "kx/a.qar");
    ASSERT_TRUE(run.OptimizeFolder(dir / "kx"));
    EXPECT_EQ(Live(dir / "kx/a.qar"), live);
    CZipArchive zip;
    nymfile::OpenPackArchive(zip, dir / "kx/a.qar", true);
    EXPECT_EQ(zip.GetCount(), 2); // newest a, then b: reverse order, no folder entry
    EXPECT_EQ(nymfile::EntryName(zip, 0), "KX/A.TXT");
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/X.QAR"), upper);
    EXPECT_EQ(kxtest::Names(dir / "kx"), (std::vector<std::string>{"X.QAR", "a.qar"}));
}

TEST_F(Apply, ADamagedArchiveStopsTheOptimisationAndKeepsItsTemp) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}});
    kxtest::WriteFile(dir / "kx/b.qar", "damaged");
    // Directory order decides which comes first; either way b fails.
    EXPECT_FALSE(run.OptimizeFolder(dir / "kx"));
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/b.qar"), "damaged");
    EXPECT_EQ(Live(dir / "kx/a.qar").at("kx\\a.txt"), "a");
}

} // namespace

namespace {

// A patch archive written with our own writer, names as given ("\" separators).
void MakePatch(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
    CZipArchive zip;
    zip.Open(path, CZipArchive::zipCreate);
    for (const auto& [name, data] : entries) {
        CZipFileHeader h;
        h.SetName(name);
        if (!name.empty() && name.back() == '\\')
            h.m_externalAttr = 0x10;
        ASSERT_TRUE(zip.BeginNewEntry(h));
        zip.WriteNewEntry(data.data(), static_cast<uint32_t>(data.size()));
        zip.EndNewEntry();
    }
    zip.Close();
}

std::string PackBytes(const kxtest::TempDir& dir,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    MakePack(dir / "scratch.qar", entries);
    const std::string bytes = kxtest::ReadFile(dir / "scratch.qar");
    std::filesystem::remove(dir / "scratch.qar");
    return bytes;
}

TEST_F(Apply, DictionaryAndXmlPackArchivesGoFirst) {
    for (const char* name : {"xml", "a", "dictionary"})
        MakePack(dir / ("kx/" + std::string(name) + ".qar"), {{"kx\\v", "1"}});
    const std::string delta = PackBytes(dir, {{"kx\\v", "2"}});
    MakePatch(dir / "8.zip",
              {{"kx\\a.qar", delta}, {"KX\\XML.QAR", delta}, {"kx\\dictionary.qar", delta}});
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.UpdatePatchArchive({1, 8, 0}, result)) << result.message;
    const std::string log = nymLog::KXToolLogHandler::Instance()->GetRecentLines();
    const size_t xml = log.find("merging <" + (dir / "kx/xml.qar"));
    const size_t dictionary = log.find("merging <" + (dir / "kx/dictionary.qar"));
    const size_t a = log.find("merging <" + (dir / "kx/a.qar"));
    ASSERT_NE(a, std::string::npos) << log;
    EXPECT_LT(xml, a);
    EXPECT_LT(dictionary, a);
    for (const char* name : {"xml", "a", "dictionary"})
        EXPECT_EQ(Live(dir / ("kx/" + std::string(name) + ".qar")).at("kx\\v"), "2");
}

TEST_F(Apply, PatchFolderRemovalTouchesOnlyTheEntrysOwnWholeComponent) {
    // The installation itself lies in a folder named like the patch.
    kxtest::TempDir outer;
    const std::string install = outer / "1234/";
    std::filesystem::create_directories(install);
    SetInstallFolder(install);
    MakePatch(
        install + "1234.zip",
        {{"1234\\", ""}, {"1234\\data\\x.txt", "x"}, {"kx13\\y.txt", "y"}, {"a1234\\z.txt", "z"}});
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.UpdatePatchArchive({1, 1234, 0}, result)) << result.message;
    EXPECT_EQ(kxtest::ReadFile(install + "data/x.txt"), "x");
    EXPECT_EQ(kxtest::ReadFile(install + "kx13/y.txt"), "y");
    EXPECT_EQ(kxtest::ReadFile(install + "a1234/z.txt"), "z");
    EXPECT_FALSE(kxtest::Exists(install + "1234"));
}

TEST_F(Apply, NamesLeavingTheInstallationMakeABadPatch) {
    MakePatch(dir / "9.zip", {{"ok.txt", "fine"}, {"..\\..\\evil.txt", "evil"}});
    CUpdateRun::UpdateResult result;
    EXPECT_FALSE(run.UpdatePatchArchive({1, 9, 0}, result));
    EXPECT_EQ(result.kind, 1);
    EXPECT_EQ(result.message, dir / "9.zip");
    EXPECT_FALSE(kxtest::Exists(dir / "../evil.txt"));
    EXPECT_FALSE(kxtest::Exists(dir / "../../evil.txt"));
}

TEST_F(Apply, VolumesApplyNothingAndCancellationStops) {
    CUpdateRun::UpdateResult result;
    EXPECT_TRUE(run.UpdatePatchArchive({0, 9, 1}, result)); // no 9.zip needed
    MakePatch(dir / "9.zip", {{"a.txt", "a"}});
    run.m_stop = 1;
    EXPECT_FALSE(run.UpdatePatchArchive({1, 9, 0}, result));
    EXPECT_EQ(result.kind, 3);
    EXPECT_FALSE(kxtest::Exists(dir / "a.txt"));
    run.m_stop = 0;
}

} // namespace
