#include "PackUtil.h"
#include "TestUtil.h"
#include "ZipBuilder.h"
#include "log/KXToolLogHandler.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"
#include "updater/app/Config.h"
#include "updater/app/Install.h"
#include "updater/apply/Applier.h"
#include "updater/apply/MergeJournal.h"
#include "updater/run/UpdateRun.h"
#include "zip/ZipEntryCheck.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kxtest::MakePack;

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

// The current bar of a merge follows the bytes checked, so that one large
// entry moves it while it is checked, and it ends full.
TEST_F(Apply, TheMergeBarFollowsTheBytesOfALargeEntry) {
    struct CBars : IApplyProgress {
        std::vector<std::pair<uint64_t, uint64_t>> current;
        void Current(uint64_t done, uint64_t total) override { current.emplace_back(done, total); }
    } bars;
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "old a"}});
    MakePack(dir / "kx/a.qar.source", {{"kx\\big.bin", kxtest::RandomBytes(96 << 20, 3)}}, true);
    CApplier applier(bars, dir.Path() + "/");
    UpdateResult result;
    ASSERT_TRUE(applier.MergePackArchive(dir / "kx/a.qar", "7.zip ", result)) << result.message;
    ASSERT_FALSE(bars.current.empty());
    // Several steps on the way, not one jump per entry.
    std::set<uint64_t> between;
    for (const auto& [done, total] : bars.current)
        if (done > 0 && done < total)
            between.insert(done);
    EXPECT_GE(between.size(), 3u);
    EXPECT_EQ(bars.current.back().first, bars.current.back().second);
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
    EXPECT_EQ(bad.kind, UpdateResult::Kind::badPatch);
    EXPECT_EQ(bad.message, dir.Path() + "7.zip ");

    MakePack(dir / "kx/a.qar.source", {{"kx\\a.txt", "b"}});
    kxtest::WriteFile(dir / "kx/a.qar", "the installed archive is broken");
    CUpdateRun::UpdateResult broken;
    EXPECT_FALSE(run.MergePackArchive(dir / "kx/a.qar", "7.zip ", broken));
    EXPECT_EQ(broken.kind, UpdateResult::Kind::badPackArchive);
    EXPECT_EQ(broken.message, dir / "kx/a.qar");
}

// What a merge leaves when the process dies after its first append: the
// journal, and an archive without a directory.
void InterruptMerge(const std::string& path) {
    CZipArchive target;
    nymfile::OpenPackArchive(target, path, false);
    WriteMergeJournal(path, target.DirectoryStart());
    CZipFileHeader h = nymfile::NewPackEntryHeader("kx\\c.txt", 1700000000);
    ASSERT_TRUE(target.BeginNewEntry(h));
    target.WriteNewEntry("half", 4);
    // destroyed without Close: nothing more is written
}

TEST_F(Apply, AnInterruptedMergeIsPutBackAtTheNextStart) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}, {"kx\\b.txt", "b"}});
    const std::string before = kxtest::ReadFile(dir / "kx/a.qar");
    InterruptMerge(dir / "kx/a.qar");
    EXPECT_NE(kxtest::ReadFile(dir / "kx/a.qar"), before);
    kxtest::WriteFile(dir / "kx/b.qar.mergejournal", "cut short while being written");
    kxtest::WriteFile(dir / "kx/b.qar", "untouched");
    run.StagingRecord().Add({JournalPath(dir / "kx/a.qar"), JournalPath(dir / "kx/b.qar")});
    run.RestoreInterruptedMerges();
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/a.qar"), before);
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/b.qar"), "untouched");
    EXPECT_EQ(kxtest::Names(dir / "kx"), (std::vector<std::string>{"a.qar", "b.qar"}));
}

// The start honours a journal only when the launcher recorded it and it lies
// beside the pack archive it names; any other is never fatal: a recorded one
// is set aside (and logged), an unrecorded one left alone, and the file
// beside it keeps its bytes.
TEST_F(Apply, TheStartHonoursOnlyItsOwnJournalsBesidePackArchives) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}, {"kx\\b.txt", "b"}});
    const std::string pack = kxtest::ReadFile(dir / "kx/a.qar");
    InterruptMerge(dir / "kx/a.qar");
    const std::string journal = kxtest::ReadFile(JournalPath(dir / "kx/a.qar"));
    const std::string interrupted = kxtest::ReadFile(dir / "kx/a.qar");
    struct Case {
        const char* target; // the file the journal names
        bool recorded, present;
        const char* left; // what the folder holds afterwards
    };
    const Case cases[] = {
        {"release/kx.exe", true, true, "kx.exe kx.exe.mergejournal.aside"},
        {"release/gone.qar", true, false, "gone.qar.mergejournal.aside"},
        {"release/a.qar", false, true, "a.qar a.qar.mergejournal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::filesystem::remove_all(dir / "release");
        if (c.present)
            kxtest::WriteFile(dir / c.target, interrupted);
        kxtest::WriteFile(JournalPath(dir / c.target), journal);
        if (c.recorded)
            run.StagingRecord().Add({JournalPath(dir / c.target)});
        run.CleanUpStagingFiles();
        std::string left;
        for (const std::string& name : kxtest::Names(dir / "release"))
            left += (left.empty() ? "" : " ") + name;
        EXPECT_EQ(left, c.left);
        if (c.present) {
            EXPECT_EQ(kxtest::ReadFile(dir / c.target), interrupted);
        }
        EXPECT_FALSE(kxtest::Exists(dir / "updater.staging.txt"));
    }
    EXPECT_NE(pack, interrupted);
}

// A merge or rebuild run outside the launcher (the tool) never passes through
// its start: it puts back an interrupted merge of its own archive first.
TEST_F(Apply, AMergeOrRebuildFirstPutsBackAnInterruptedMerge) {
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "merge");
        kxtest::TempDir d;
        MakePack(d / "kx/a.qar", {{"kx\\a.txt", "a"}, {"kx\\b.txt", "b"}});
        InterruptMerge(d / "kx/a.qar");
        MakePack(d / "kx/a.qar.source", {{"kx\\a.txt", "new a"}});
        CUpdateRun::UpdateResult result;
        if (rebuild) {
            ASSERT_TRUE(run.OptimizeZip(d / "kx", "a.qar"));
            ASSERT_TRUE(run.ReplaceWithOptimized(d / "kx", "a.qar"));
        } else {
            ASSERT_TRUE(run.MergePackArchive(d / "kx/a.qar", "7.zip ", result)) << result.message;
        }
        EXPECT_EQ(Live(d / "kx/a.qar"),
                  (std::map<std::string, std::string>{{"kx\\a.txt", rebuild ? "a" : "new a"},
                                                      {"kx\\b.txt", "b"}}));
        EXPECT_FALSE(kxtest::Exists(JournalPath(d / "kx/a.qar")));
    }
}

TEST_F(Apply, OptimisationKeepsOneCopyOfEveryName) {
    MakePack(dir / "kx/a.qar",
             {{"kx\\a.txt", "old a"},
              {"kx\\b.txt", "b"},
              {"kx\\a.txt", "new a"},
              {"KX/A.TXT", "newest a"}},
             true);
    MakePack(dir / "kx/X.QAR", {{"x", "x"}});
    const auto live = Live(dir / "kx/a.qar");
    ASSERT_TRUE(run.OptimizeFolder(dir / "kx"));
    EXPECT_EQ(Live(dir / "kx/a.qar"), live);
    CZipArchive zip;
    nymfile::OpenPackArchive(zip, dir / "kx/a.qar", true);
    EXPECT_EQ(zip.GetCount(), 2); // newest a, then b: reverse order, no folder entry
    EXPECT_EQ(nymfile::EntryName(zip, 0), "KX/A.TXT");
    // A pack archive's name ends with ".qar" in any case; it keeps its name.
    EXPECT_EQ(Live(dir / "kx/X.QAR"), (std::map<std::string, std::string>{{"x", "x"}}));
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

// Every name is checked before anything is written: the good entry ahead of
// the bad one is not written either.
TEST_F(Apply, NamesLeavingTheInstallationMakeABadPatch) {
    for (const std::string& evil :
         {std::string("..\\..\\evil.txt"), std::string("\\abs\\evil.txt"),
          std::string("9\\..\\..\\evil.txt"), std::string("C:\\evil.txt"),
          std::string("nul\0\\evil.txt", 13), std::string("tab\tevil.txt")}) {
        SCOPED_TRACE(evil);
        std::filesystem::remove(dir / "ok.txt");
        MakePatch(dir / "9.zip", {{"ok.txt", "fine"}, {evil, "evil"}});
        CUpdateRun::UpdateResult result;
        EXPECT_FALSE(run.UpdatePatchArchive({1, 9, 0}, result));
        EXPECT_EQ(result.kind, UpdateResult::Kind::badPatch);
        EXPECT_EQ(result.message, dir / "9.zip");
        EXPECT_FALSE(kxtest::Exists(dir / "ok.txt"));
        EXPECT_FALSE(kxtest::Exists(dir / "abs"));
        EXPECT_FALSE(kxtest::Exists(dir / "nul"));
        EXPECT_FALSE(kxtest::Exists(dir / "../evil.txt"));
        EXPECT_FALSE(kxtest::Exists(dir / "../../evil.txt"));
    }
}

// Writers that mark folders only by the "/" at the end of the name (Java's,
// Go's): the folder is made and the files below it written.
TEST_F(Apply, ANameEndingWithASlashIsAFolder) {
    kxtest::BuiltEntry folder, file;
    folder.name = "d/";
    folder.deflate = true;
    file.name = "d/f.txt";
    file.data = "inside";
    kxtest::WriteFile(dir / "9.zip", kxtest::BuildZip({{folder, file}}));
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.UpdatePatchArchive({1, 9, 0}, result)) << result.message;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
    EXPECT_EQ(kxtest::ReadFile(dir / "d/f.txt"), "inside");
}

// Staging names are the launcher's: a link planted under one (a file's copy,
// a pack archive's source) is removed itself, never written through, so the
// patch applies and what the link points to stays as it was.
TEST_F(Apply, AStagingNameIsNeverWrittenThroughALink) {
    kxtest::TempDir outside;
    kxtest::WriteFile(outside / "victim.txt", "the player's");
    std::filesystem::create_directories(dir / "kx");
    MakePack(dir / "kx/x.qar", {{"kx\\a.txt", "one"}});
    MakePack(dir / "x.qar", {{"kx\\a.txt", "two"}});
    for (const char* staging :
         {"a.txt.copying", "kx/x.qar.source", "kx/x.qar.mergejournal.copying"}) {
        SCOPED_TRACE(staging);
        std::filesystem::create_symlink(outside / "victim.txt", dir / staging);
        MakePatch(dir / "9.zip",
                  {{"a.txt", "the patch's"}, {"kx\\x.qar", kxtest::ReadFile(dir / "x.qar")}});
        CUpdateRun::UpdateResult result;
        EXPECT_TRUE(run.UpdatePatchArchive({1, 9, 0}, result)) << result.message;
        EXPECT_EQ(kxtest::ReadFile(outside / "victim.txt"), "the player's");
        EXPECT_EQ(kxtest::ReadFile(dir / "a.txt"), "the patch's");
        std::filesystem::remove(dir / staging);
    }
}

// An entry of a patch built byte by byte.
kxtest::BuiltEntry Entry(const std::string& name, const std::string& data, bool deflate = false) {
    kxtest::BuiltEntry e;
    e.name = name;
    e.data = data;
    e.deflate = deflate;
    return e;
}

// No patch writes the launcher's own files, folders or staging names, in
// any letter case: the whole patch is refused before its first entry lands.
TEST_F(Apply, APatchNeverWritesTheLaunchersOwnFiles) {
    kxtest::WriteFile(dir / "updater.config.xml", "mine");
    const char* refused[] = {"updater.config.xml",
                             "UPDATER.Config.xml",
                             "kestrane-updater",
                             "updater.heal.txt",
                             "updater.staging.txt",
                             "updater_repair\\kx\\a.qar",
                             "kx\\a.qar.mergejournal",
                             "data\\big.bin.copying",
                             "release\\kx.exe.backup",
                             "release\\x.Arrange",
                             "kx\\b.qar.source",
                             "kx\\c.temp",
                             "saves\\slot1.sav.Backup",
                             "./updater.config.xml",
                             ".\\kestrane-updater",
                             "2.zip",
                             "./3.Z01",
                             "kx\\a.qar.mergejournal.aside"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        MakePatch(dir / "9.zip", {{"ok.txt", "fine"}, {name, "evil"}});
        CUpdateRun::UpdateResult result;
        EXPECT_FALSE(run.UpdatePatchArchive({1, 9, 0}, result));
        EXPECT_EQ(result.kind, UpdateResult::Kind::badPatch);
        EXPECT_EQ(result.message, dir / "9.zip");
        EXPECT_FALSE(kxtest::Exists(dir / "ok.txt"));
        EXPECT_EQ(kxtest::ReadFile(dir / "updater.config.xml"), "mine");
    }
    EXPECT_EQ(kxtest::Names(dir.Path()), (std::vector<std::string>{"9.zip", "updater.config.xml"}));
    // Names that only resemble them are the game's.
    MakePatch(dir / "9.zip", {{"data\\updater.config.xml", "a"},
                              {"release\\patch\\patch.ini", "b"},
                              {"kx\\ui.template.xml", "c"},
                              {"my-updater.txt", "d"},
                              {"data\\2.zip", "e"}});
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.UpdatePatchArchive({1, 9, 0}, result)) << result.message;
    EXPECT_EQ(kxtest::ReadFile(dir / "data/updater.config.xml"), "a");
    EXPECT_EQ(kxtest::ReadFile(dir / "my-updater.txt"), "d");
    // A signed release may carry the configuration, however it is spelt,
    // and nothing else of the launcher's.
    for (const char* name : {"updater.config.xml", "./Updater.Config.xml", ".\\updater.config.xml"})
        EXPECT_FALSE(IsLauncherOwned(name, true)) << name;
    for (const char* name : {"kestrane-updater", "updater.revision.txt", "./2.zip"})
        EXPECT_TRUE(IsLauncherOwned(name, true)) << name;
}

// Files and folders get the launcher's modes: of the entry's mode only
// whether it is a program counts (never set-id bits, world-writable files or
// a folder nobody may enter).
TEST_F(Apply, ExtractedFilesGetTheLaunchersModes) {
    const mode_t mask = umask(022);
    umask(mask);
    const unsigned plain = 0666 & ~mask, program = 0777 & ~mask;
    kxtest::WriteFile(dir / "old.sh", "old");
    chmod((dir / "old.sh").c_str(), 0700);
    auto unix = [](const char* name, const char* data, uint32_t mode) {
        kxtest::BuiltEntry e = Entry(name, data);
        e.madeBy = 3 << 8;
        e.externalAttr = mode << 16;
        return e;
    };
    kxtest::BuiltArchive patch{{unix("tool", "t", 0104777), unix("open.txt", "o", 0100777 & ~0111),
                                unix("locked/", "", 040000), unix("shy.txt", "s", 0100000),
                                Entry("old.sh", "new"), Entry("new.txt", "n")}};
    kxtest::WriteFile(dir / "9.zip", kxtest::BuildZip(patch));
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.UpdatePatchArchive({1, 9, 0}, result)) << result.message;
    const std::pair<const char*, unsigned> expected[] = {{"tool", program},   {"open.txt", plain},
                                                         {"locked", program}, {"shy.txt", plain},
                                                         {"old.sh", program}, {"new.txt", plain}};
    for (const auto& [name, mode] : expected) {
        struct stat st {};
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
}

// Sizes no real patch has are refused before anything is written; large
// entries that pack as real data does pass.
TEST_F(Apply, EntrySizesNoPatchHasAreRefused) {
    struct Case {
        const char* name;
        kxtest::BuiltEntry entry;
        bool applied;
    };
    kxtest::BuiltEntry claims = Entry("claims.bin", std::string(1000, 'c'));
    claims.uncomprSize = int64_t{1} << 30; // 1 GiB from 1000 bytes
    kxtest::BuiltEntry bomb = Entry("bomb.bin", std::string(8 << 20, '\0'), true);
    kxtest::BuiltEntry small = Entry("small.bin", std::string(1 << 20, '\0'), true);
    kxtest::BuiltEntry text = Entry("text.bin", kxtest::RandomBytes(3 << 20, 4), true);
    const Case cases[] = {{"claimed 1 GiB", claims, false},
                          {"8 MiB of zeros", bomb, false},
                          {"1 MiB of zeros", small, true},
                          {"3 MiB of data", text, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::WriteFile(dir / "9.zip", kxtest::BuildZip({{Entry("first.txt", "1"), c.entry}}));
        CUpdateRun::UpdateResult result;
        EXPECT_EQ(run.UpdatePatchArchive({1, 9, 0}, result), c.applied) << result.message;
        EXPECT_EQ(kxtest::Exists(dir / "first.txt"), c.applied);
        EXPECT_EQ(kxtest::Exists(dir / c.entry.name), c.applied);
        if (!c.applied) {
            EXPECT_EQ(result.kind, UpdateResult::Kind::badPatch);
        }
        std::filesystem::remove(dir / "first.txt");
    }
}

// A failed extraction deletes what it was writing before the failure is
// reported: neither a copy nor a pack archive's staging copy fills the disk.
TEST_F(Apply, AFailedExtractionLeavesNoStagingFile) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}});
    const std::string pack = PackBytes(dir, {{"kx\\a.txt", "new a"}});
    kxtest::BuiltEntry broken = Entry("data\\big.bin", kxtest::RandomBytes(200000, 5), true);
    broken.crc = 1;
    kxtest::BuiltEntry brokenPack = Entry("kx\\a.qar", pack);
    brokenPack.crc = 1;
    for (const kxtest::BuiltEntry& entry : {broken, brokenPack}) {
        SCOPED_TRACE(entry.name);
        kxtest::WriteFile(dir / "9.zip", kxtest::BuildZip({{entry}}));
        CUpdateRun::UpdateResult result;
        EXPECT_FALSE(run.UpdatePatchArchive({1, 9, 0}, result));
        EXPECT_FALSE(kxtest::Exists(dir / "data/big.bin.copying"));
        EXPECT_FALSE(kxtest::Exists(dir / "kx/a.qar.source"));
        EXPECT_EQ(Live(dir / "kx/a.qar").at("kx\\a.txt"), "a");
    }
}

// A run stopped after a merge and before its revision was recorded applies
// the patch again at the next start: the pack archive is not appended to a
// second time, unless it changed in between.
TEST_F(Apply, APatchAppliedAgainAfterAStopMergesOnce) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "old a"}});
    MakePatch(dir / "9.zip",
              {{"kx\\a.qar", PackBytes(dir, {{"kx\\a.txt", "new a"}})}, {"b.txt", "b"}});
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.UpdatePatchArchive({1, 9, 0}, result)) << result.message;
    const std::string merged = kxtest::ReadFile(dir / "kx/a.qar");
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed since" : "as merged");
        if (changed) {
            ASSERT_TRUE(run.OptimizeZip(dir / "kx", "a.qar"));
            ASSERT_TRUE(run.ReplaceWithOptimized(dir / "kx", "a.qar"));
        }
        const std::string before = kxtest::ReadFile(dir / "kx/a.qar");
        CUpdateRun next(queue); // the next start, as a new process
        next.CleanUpStagingFiles();
        ASSERT_TRUE(next.UpdatePatchArchive({1, 9, 0}, result)) << result.message;
        EXPECT_EQ(kxtest::ReadFile(dir / "kx/a.qar") == before, !changed);
        EXPECT_EQ(Live(dir / "kx/a.qar").at("kx\\a.txt"), "new a");
    }
    EXPECT_NE(kxtest::ReadFile(dir / "kx/a.qar"), merged);
}

TEST_F(Apply, VolumesApplyNothingAndCancellationStops) {
    CUpdateRun::UpdateResult result;
    EXPECT_TRUE(run.UpdatePatchArchive({0, 9, 1}, result)); // no 9.zip needed
    MakePatch(dir / "9.zip", {{"a.txt", "a"}});
    run.m_stop = 1;
    EXPECT_FALSE(run.UpdatePatchArchive({1, 9, 0}, result));
    EXPECT_EQ(result.kind, UpdateResult::Kind::cancelled);
    EXPECT_FALSE(kxtest::Exists(dir / "a.txt"));
    run.m_stop = 0;
}

} // namespace

namespace {

// Moves an archive's directory and end record to the position at (the bytes
// between stay a hole): a pack archive near the format's 4 GiB limit that
// takes no room on the disk.
void MoveDirectoryTo(const std::string& path, uint64_t at) {
    uint64_t start;
    {
        CZipArchive zip;
        nymfile::OpenPackArchive(zip, path, true);
        start = zip.DirectoryStart();
        zip.Close();
    }
    std::string tail = kxtest::ReadFile(path).substr(static_cast<size_t>(start));
    const size_t end = tail.rfind("PK\x05\x06");
    for (int i = 0; i < 4; ++i)
        tail[end + 16 + static_cast<size_t>(i)] = static_cast<char>(at >> (8 * i));
    std::filesystem::resize_file(path, at);
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
}

// A pack archive with count entries of one byte, named by number or all alike.
void MakeLargePack(const std::string& path, int count, bool alike) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < count; ++i)
        entries.emplace_back(alike ? std::string("kx\\dup.txt") : "kx\\f" + std::to_string(i), "x");
    MakePack(path, entries);
}

// Sets the run's stop flag when the n-th status line is posted.
class CStopAtStatus : public nym::IMessageTarget {
public:
    void PostMessage(unsigned id, uintptr_t, intptr_t) override {
        if (id == kMsgStatus && ++m_seen == m_at && m_run)
            m_run->m_stop = 1;
    }
    CUpdateRun* m_run = nullptr;
    int m_at = -1;
    int m_seen = 0;
};

struct MergeEnding {
    const char* name;
    int kind;
    // Makes kx/a.qar.source (and may change the target) in the folder given.
    std::function<void(const kxtest::TempDir&)> prepare;
    int stopAtStatus = -1;
};

// Every way a merge can end early leaves the installed archive as it was
// before the merge, and no journal.
TEST_F(Apply, EveryEarlyEndOfAMergeLeavesTheArchiveAsItWas) {
    const std::string big = kxtest::RandomBytes(3000000, 3);
    const std::vector<MergeEnding> cases = {
        {"cancel during the copy of an entry", 3,
         [&](const kxtest::TempDir& d) {
             MakePack(d / "kx/a.qar.source", {{"kx\\c.txt", "c"}, {"kx\\a.txt", big}});
         },
         2},
        {"bad checksum in the staging copy", 1,
         [&](const kxtest::TempDir& d) {
             MakePack(d / "kx/a.qar.source", {{"kx\\c.txt", "c"}, {"kx\\a.txt", "new a"}});
             kxtest::PatchRecords(d / "kx/a.qar.source", 14, [](uint32_t crc) { return crc ^ 1u; });
         }},
        {"staging entry shorter than its header", 1,
         [&](const kxtest::TempDir& d) {
             MakePack(d / "kx/a.qar.source", {{"kx\\a.txt", std::string(1200, 'x')}});
             kxtest::PatchRecords(d / "kx/a.qar.source", 22, [](uint32_t) { return 6200u; });
         }},
        {"directory full of live entries", 2,
         [&](const kxtest::TempDir& d) {
             MakeLargePack(d / "kx/a.qar", 65535, false);
             MakePack(d / "kx/a.qar.source", {{"kx\\c.txt", "c"}});
         }},
        {"offset past 4 GiB", 2,
         [&](const kxtest::TempDir& d) {
             MoveDirectoryTo(d / "kx/a.qar", 0xffffffffull - 3000);
             MakePack(d / "kx/a.qar.source", {{"kx\\c.txt", "c"}, {"kx\\d.txt", big}});
         }},
    };
    for (const MergeEnding& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempDir d;
        MakePack(d / "kx/a.qar", {{"kx\\a.txt", "old a"}, {"kx\\b.txt", "b"}});
        c.prepare(d);
        const auto live = Live(d / "kx/a.qar");
        const uint64_t size = std::filesystem::file_size(d / "kx/a.qar");
        CStopAtStatus stopper;
        CUpdateRun merger(stopper);
        stopper.m_run = &merger;
        stopper.m_at = c.stopAtStatus;
        CUpdateRun::UpdateResult result;
        EXPECT_FALSE(merger.MergePackArchive(d / "kx/a.qar", "7.zip ", result));
        EXPECT_EQ(static_cast<int>(result.kind), c.kind) << result.message;
        EXPECT_EQ(std::filesystem::file_size(d / "kx/a.qar"), size);
        EXPECT_EQ(Live(d / "kx/a.qar"), live);
        EXPECT_EQ(kxtest::Names(d / "kx"), (std::vector<std::string>{"a.qar", "a.qar.source"}));
    }
}

// Makes the archive's folder read-only once the merge has written its
// journal (the second entry's status comes after it).
class CLockFolderAtStatus : public nym::IMessageTarget {
public:
    explicit CLockFolderAtStatus(std::string folder) : m_folder(std::move(folder)) {}
    void PostMessage(unsigned id, uintptr_t, intptr_t) override {
        if (id == kMsgStatus && ++m_seen == 2)
            chmod(m_folder.c_str(), 0555);
    }

private:
    std::string m_folder;
    int m_seen = 0;
};

// A journal that outlives a merge reported as done would undo that merge at
// the next start, after its revision was recorded: what the merge reports
// and what the next start finds must agree.
TEST_F(Apply, AJournalThatCannotBeDeletedDoesNotUndoAReportedMerge) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "old a"}});
    MakePack(dir / "kx/a.qar.source", {{"kx\\b.txt", "b"}, {"kx\\a.txt", "new a"}});
    const auto before = Live(dir / "kx/a.qar");
    // Only a user other than root is kept out of a read-only folder.
    for (const char* path : {"", "kx", "kx/a.qar", "kx/a.qar.source"})
        ASSERT_EQ(chown((dir / path).c_str(), 65534, 65534), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        CLockFolderAtStatus locker(dir / "kx");
        CUpdateRun merger(locker);
        CUpdateRun::UpdateResult result;
        _exit(merger.MergePackArchive(dir / "kx/a.qar", "7.zip ", result) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod((dir / "kx").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    const bool reported = WEXITSTATUS(status) == 0;
    run.RestoreInterruptedMerges();
    auto merged = before;
    merged["kx\\a.txt"] = "new a";
    merged["kx\\b.txt"] = "b";
    EXPECT_EQ(Live(dir / "kx/a.qar"), reported ? merged : before);
    EXPECT_FALSE(reported) << "the merge cannot be finished while its journal stays";
}

// A second launcher starting while the first merges finds a journal that is
// not a killed merge's: it leaves it, and the archive, to their writer.
TEST_F(Apply, TheStartLeavesTheJournalOfALiveMerge) {
    const std::string big = kxtest::RandomBytes(30000000, 5);
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "old a"}});
    MakePack(dir / "kx/a.qar.source", {{"kx\\big.bin", big}, {"kx\\a.txt", "new a"}});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CUpdateRun merger(queue);
        CUpdateRun::UpdateResult result;
        _exit(merger.MergePackArchive(dir / "kx/a.qar", "7.zip ", result) ? 0 : 1);
    }
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        seen = kxtest::Exists(JournalPath(dir / "kx/a.qar"));
        if (!seen)
            usleep(100);
    }
    EXPECT_TRUE(seen);
    run.RestoreInterruptedMerges();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Live(dir / "kx/a.qar"),
              (std::map<std::string, std::string>{{"kx\\a.txt", "new a"}, {"kx\\big.bin", big}}));
}

TEST_F(Apply, AFullArchiveIsRebuiltBeforeTheMerge) {
    MakeLargePack(dir / "kx/a.qar", 65534, true);
    {
        CZipArchive zip;
        nymfile::OpenPackArchive(zip, dir / "kx/a.qar", false);
        CZipFileHeader h = nymfile::NewPackEntryHeader("kx\\keep.txt", 1700000000);
        ASSERT_TRUE(zip.BeginNewEntry(h));
        zip.WriteNewEntry("keep", 4);
        zip.EndNewEntry();
        zip.Close();
    }
    MakePack(dir / "kx/a.qar.source", {{"kx\\c.txt", "c"}, {"kx\\d.txt", "d"}});
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.MergePackArchive(dir / "kx/a.qar", "7.zip ", result)) << result.message;
    EXPECT_EQ(Live(dir / "kx/a.qar"),
              (std::map<std::string, std::string>{{"kx\\c.txt", "c"},
                                                  {"kx\\d.txt", "d"},
                                                  {"kx\\dup.txt", "x"},
                                                  {"kx\\keep.txt", "keep"}}));
    EXPECT_EQ(kxtest::Names(dir / "kx"), (std::vector<std::string>{"a.qar", "a.qar.source"}));
}

} // namespace

namespace {

struct ApplyFailure {
    const char* name;
    std::function<void(const kxtest::TempDir&)> prepare;
    const char* shown; // what the fatal message box says
    bool patchDeleted;
    int stopAtStatus = -1;
};

// The failure kinds of one revision's apply, as the player sees them; the
// downloaded patch goes only when the next run must fetch it again.
TEST_F(Apply, FailedRevisionsEndWithTheirMessage) {
    Config().Set("Updating", "Updating");
    Config().Set("Fail", "failed");
    Config().Set("Bad_QAR_File", "Bad pack archive");
    Config().Set("Bad_QAR_FileRepairNext", "Bad pack archive, repaired at the next start");
    Config().Set("CancelledUpdate", "Update cancelled");
    Config().Set("FailedUpdateFile", "Update failed");
    const std::vector<ApplyFailure> cases = {
        {"file error (kind 0)",
         [](const kxtest::TempDir& d) {
             kxtest::WriteFile(d / "a", "a file where the patch wants a folder");
             MakePatch(d / "8.zip", {{"a\\b.txt", "b"}});
         },
         "Update failed\n\n.*Not a directory", false},
        {"bad pack archive (kind 2)",
         [](const kxtest::TempDir& d) {
             kxtest::WriteFile(d / "kx/a.qar", "the installed archive is broken");
             MakePatch(d / "8.zip", {{"kx\\a.qar", PackBytes(d, {{"kx\\a.txt", "a"}})}});
         },
         "Bad pack archive, repaired at the next start\n\n", true},
        {"cancelled (kind 3)",
         [](const kxtest::TempDir& d) {
             MakePatch(d / "8.zip", {{"a.txt", "a"}});
         },
         "Update cancelled", false, 1},
        {"failed (kind 4)",
         [](const kxtest::TempDir& d) {
             CZipArchive zip;
             zip.Open(d / "8.zip", CZipArchive::zipCreate);
             zip.SetPassword("not given to the launcher");
             CZipFileHeader h;
             h.SetName("a.txt");
             ASSERT_TRUE(zip.BeginNewEntry(h));
             zip.WriteNewEntry("a", 1);
             zip.EndNewEntry();
             zip.Close();
         },
         "Update failed", false},
    };
    for (const ApplyFailure& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempDir d;
        std::filesystem::create_directories(d / "kx");
        SetInstallFolder(d.Path());
        c.prepare(d);
        CStopAtStatus stopper;
        CUpdateRun applier(stopper);
        stopper.m_run = &applier;
        stopper.m_at = c.stopAtStatus;
        applier.History() = {{1, 8, 0}};
        EXPECT_EXIT(applier.FileUpdateProcess(0), ::testing::ExitedWithCode(1),
                    std::string(c.shown) + ".*\\(1352\\)");
        EXPECT_EQ(kxtest::Exists(d / "8.zip"), !c.patchDeleted);
    }
}

// Only a name ending with ".qar" is a pack archive: a file that merely
// contains it is installed as it comes, and optimisation leaves it alone.
TEST_F(Apply, OnlyNamesEndingWithQarArePackArchives) {
    kxtest::WriteFile(dir / "kx/notes.qar.txt", "old notes");
    MakePack(dir / "kx/kx.qar.bak", {{"kx\\a.txt", "backup"}});
    const std::string backup = kxtest::ReadFile(dir / "kx/kx.qar.bak");
    MakePack(dir / "kx/X.QAR", {{"x", "old x"}, {"x", "new x"}});
    MakePatch(dir / "8.zip", {{"kx\\notes.qar.txt", "new notes"}});
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(run.UpdatePatchArchive({1, 8, 0}, result)) << result.message;
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/notes.qar.txt"), "new notes");
    ASSERT_TRUE(run.OptimizeFolder(dir / "kx"));
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/kx.qar.bak"), backup);
    EXPECT_EQ(Live(dir / "kx/X.QAR"), (std::map<std::string, std::string>{{"x", "new x"}}));
    EXPECT_EQ(kxtest::Names(dir / "kx"),
              (std::vector<std::string>{"X.QAR", "kx.qar.bak", "notes.qar.txt"}));
}

// An update run that has finished updating, as its idle loop is.
class CIdleRun : public CUpdateRun {
public:
    using CUpdateRun::CUpdateRun;
    void Idle() { m_updateComplete = true; }
};

// A cancelled rebuild and a damaged archive end the optimisation with its
// failure notice; the installed archives stay as they were.
TEST_F(Apply, OptimisationEndsWithItsNotice) {
    Config().Set("Optimizefinished", "optimised");
    Config().Set("Optimizefailed", "not optimised");
    Config().Set("Optimizecancelled", "optimisation cancelled");
    CIdleRun idle(queue);
    idle.Idle();
    const auto optimise = [&] {
        ::testing::internal::CaptureStderr();
        idle.OptimizePackArchives();
        return ::testing::internal::GetCapturedStderr();
    };
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "old a"}, {"kx\\a.txt", "a"}});
    const std::string before = kxtest::ReadFile(dir / "kx/a.qar");
    idle.m_stop = 1;
    EXPECT_EQ(optimise(), "optimisation cancelled\n");
    EXPECT_FALSE(idle.LastOptimizationSucceeded());
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/a.qar"), before);
    EXPECT_FALSE(kxtest::Exists(dir / "kx/a.temp")); // a cancel leaves no rebuild behind
    // A stop left by a late answer to the update's cancel question does not
    // carry over to a rebuild asked for afterwards.
    idle.RequestOptimization();
    EXPECT_EQ(optimise(), "optimised\n");
    EXPECT_TRUE(idle.LastOptimizationSucceeded());
    EXPECT_EQ(Live(dir / "kx/a.qar"), (std::map<std::string, std::string>{{"kx\\a.txt", "a"}}));
    // An entry shorter than its header makes the archive damaged: its
    // unfinished rebuild is deleted before the failure is told.
    MakePack(dir / "kx/b.qar", {{"kx\\b.txt", std::string(1200, 'b')}});
    kxtest::PatchRecords(dir / "kx/b.qar", 22, [](uint32_t) { return 6200u; });
    const std::string damaged = kxtest::ReadFile(dir / "kx/b.qar");
    // The notice names the archive and the cause.
    const std::string notice = optimise();
    EXPECT_TRUE(notice.starts_with("not optimised\n\nb.qar: ")) << notice;
    EXPECT_FALSE(idle.LastOptimizationSucceeded());
    EXPECT_EQ(kxtest::ReadFile(dir / "kx/b.qar"), damaged);
    EXPECT_FALSE(kxtest::Exists(dir / "kx/b.temp"));
    EXPECT_EQ(idle.OptimizationsEnded(), 3);
}

// The rebuild keeps only the copies readers use, and those are checked: one
// whose enciphered bytes were altered stops the rebuild, while an altered
// copy that a later one shadows is simply left behind.
TEST_F(Apply, TheRebuildChecksTheCopiesItKeeps) {
    const std::string big(300000, 'k');
    struct Case {
        const char* name;
        size_t damagedIndex; // in the archive: 0 old a, 1 keep, 2 new a
        bool rebuilt;
    } cases[] = {{"live entry altered", 1, false}, {"shadowed copy altered", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "kx/a.qar";
        MakePack(path, {{"kx\\a.txt", big + "old"}, {"kx\\keep.txt", big}, {"kx\\A.TXT", "a"}});
        {
            CZipArchive zip;
            nymfile::OpenPackArchive(zip, path, true);
            const auto located = LocateEntries(zip, {static_cast<uint16_t>(c.damagedIndex)});
            zip.Close();
            ASSERT_EQ(located[0].cause, 0);
            std::string bytes = kxtest::ReadFile(path);
            bytes[located[0].start + located[0].header.m_comprSize / 2] ^= 0x20;
            kxtest::WriteFile(path, bytes);
        }
        const std::string before = kxtest::ReadFile(path);
        EXPECT_EQ(run.OptimizeFolder(dir / "kx"), c.rebuilt);
        if (c.rebuilt) {
            // Compared whole: a difference would print the large entry.
            EXPECT_TRUE(Live(path) == (std::map<std::string, std::string>{{"kx\\a.txt", "a"},
                                                                          {"kx\\keep.txt", big}}));
        } else {
            EXPECT_EQ(kxtest::ReadFile(path), before);
        }
        // A failed rebuild deletes its unfinished copy before it reports.
        EXPECT_FALSE(kxtest::Exists(dir / "kx/a.temp"));
    }
}

// Extraction and merge report the current file through one path: the
// merge's first 0 % after an extraction's 100 % reaches the window.
TEST_F(Apply, TheMergeStartsTheCurrentFileBarAgain) {
    struct Percents : nym::IMessageTarget {
        void PostMessage(unsigned id, uintptr_t w, intptr_t) override {
            if (id == kMsgCurrentPercent)
                seen.push_back(static_cast<int>(w));
        }
        std::vector<int> seen;
    } percents;
    CUpdateRun applier(percents);
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}});
    MakePatch(dir / "8.zip", {{"kx\\a.qar", PackBytes(dir, {{"kx\\a.txt", "new a"}})}});
    CUpdateRun::UpdateResult result;
    ASSERT_TRUE(applier.UpdatePatchArchive({1, 8, 0}, result)) << result.message;
    const auto full = std::find(percents.seen.begin(), percents.seen.end(), 100);
    ASSERT_NE(full, percents.seen.end());
    EXPECT_NE(std::find(full, percents.seen.end(), 0), percents.seen.end());
}

// While another process writes the archive the merge waits, and a cancel
// ends the wait.
TEST_F(Apply, AMergeWaitingForTheArchiveHearsTheCancel) {
    MakePack(dir / "kx/a.qar", {{"kx\\a.txt", "a"}});
    MakePack(dir / "kx/a.qar.source", {{"kx\\a.txt", "b"}});
    CZipArchive writer;
    nymfile::OpenPackArchive(writer, dir / "kx/a.qar", false);
    run.m_stop = 1;
    CUpdateRun::UpdateResult result;
    auto merged = std::async(std::launch::async, [&] {
        return run.MergePackArchive(dir / "kx/a.qar", "7.zip ", result);
    });
    // A wait deaf to the cancel would never end: the writer lets go after a
    // bound, and the merge that then goes ahead fails the test.
    if (merged.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        ADD_FAILURE() << "the waiting merge did not hear the cancel";
    writer.Close();
    EXPECT_FALSE(merged.get());
    EXPECT_EQ(result.kind, UpdateResult::Kind::cancelled);
    EXPECT_EQ(Live(dir / "kx/a.qar").at("kx\\a.txt"), "a");
}

} // namespace
