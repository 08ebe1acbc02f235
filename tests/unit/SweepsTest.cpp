#include "updater/run/Sweeps.h"
#include "TestUtil.h"
#include "log/KXToolLogHandler.h"
#include "updater/app/Config.h"
#include "updater/app/Install.h"
#include "updater/app/Option.h"
#include "updater/run/UpdateRun.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class Sweeps : public ::testing::Test {
protected:
    void SetUp() override {
        SetInstallFolder(dir.Path());
        Config().Set("PrefixError", "Files are in a state that cannot be repaired.");
        Config().Set("Repairing", "Repairing");
    }
    // Lays files as the launcher stages them: a staging name is recorded first.
    void Lay(std::initializer_list<std::pair<const char*, const char*>> files) {
        for (auto& [name, content] : files) {
            if (IsStagingName(std::filesystem::path(name).filename()))
                run.StagingRecord().Add({InstallPath(name)});
            kxtest::WriteFile(dir / name, content);
        }
    }
    // Lays files the launcher did not stage.
    void Plant(std::initializer_list<std::pair<const char*, const char*>> files) {
        for (auto& [name, content] : files)
            kxtest::WriteFile(dir / name, content);
    }
    // Every file below the folder with its content, "name=content" sorted
    // (the staging record aside).
    std::string Tree() {
        std::vector<std::string> all;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
            if (e.is_regular_file() && e.path().filename() != "updater.staging.txt")
                all.push_back(std::filesystem::relative(e.path(), dir.Path()).string() + "=" +
                              kxtest::ReadFile(e.path().string()));
        std::sort(all.begin(), all.end());
        std::string out;
        for (auto& s : all)
            out += (out.empty() ? "" : " ") + s;
        return out;
    }
    kxtest::TempDir dir;
    nym::CMessageQueue queue;
    CUpdateRun run{queue};
};

TEST_F(Sweeps, StagingAndRebuiltFilesAreDeleted) {
    Lay({{"kx/a.qar", "A"},
         {"kx/a.qar.source", "S"},
         {"kx/b.temp", "T"},
         {"kx/c.COPYING", "C"},
         {".svn/keep.source", "svn"},
         {"kx/.SVN/x.temp", "svn2"}});
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), ".svn/keep.source=svn kx/.SVN/x.temp=svn2 kx/a.qar=A");
}

TEST_F(Sweeps, SavedCopiesAreRestoredWhateverTheSuffixCase) {
    Lay({{"kx/a.qar", "new"},
         {"kx/a.qar.backup", "old"},
         {"b.txt.BACKUP", "old b"},
         {"sub/c.dat.Backup", "old c"}});
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), "b.txt=old b kx/a.qar=old sub/c.dat=old c");
}

TEST_F(Sweeps, CommittedCopiesAreDropped) {
    Lay({{"kx/a.qar", "new"},
         {"kx/a.qar.arrange", "old"},
         {"b.txt", "new b"},
         {"b.txt.BACKUP", "old b"},
         {"kx/a.qar.source", "s"}});
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), "b.txt=new b kx/a.qar=new");
}

TEST_F(Sweeps, UnfinishedCopiesAreDroppedBeforeBackupsReturn) {
    Lay({{"a.txt", "new"}, {"a.txt.copying", "half"}, {"a.txt.backup", "old"}});
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), "a.txt=old");
}

TEST_F(Sweeps, RenamerKeepsEveryCopy) {
    Lay({{"a.backup", "1"}, {"b.BACKUP", "2"}, {"c.Backup.backup", "3"}});
    CRenamer(run.StagingRecord()).Init();
    EXPECT_EQ(Tree(), "a.arrange=1 b.arrange=2 c.Backup.arrange=3");
    run.CommitArrangedFiles();
    EXPECT_EQ(Tree(), "");
}

TEST_F(Sweeps, UnresolvableTreesStopWithTheirNumber) {
    Lay({{"a.copying", "x"}, {"b.arrange", "y"}});
    EXPECT_EXIT(run.CleanUpStagingFiles(), ::testing::ExitedWithCode(1),
                "cannot be repaired. \\(721\\)");
    EXPECT_EQ(Tree(), "a.copying=x b.arrange=y");
}

TEST_F(Sweeps, CheckNumbersOfCommitAndRepair) {
    EXPECT_EXIT(run.CommitArrangedFiles(), ::testing::ExitedWithCode(1), "\\(292\\)");
    EXPECT_EXIT(run.RepairBackupFiles(), ::testing::ExitedWithCode(1), "\\(272\\)");
    Lay({{"a.backup", "x"}, {"b.arrange", "y"}});
    EXPECT_EXIT(run.RepairBackupFiles(), ::testing::ExitedWithCode(1), "\\(275\\)");
}

// A check box clicked while the run sweeps: the save's temporary file is no
// staging file, so no sweep deletes it under the save or stops the launcher
// for it, and every save lands.
TEST_F(Sweeps, SavingOptionsNeverMeetsASweep) {
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    ::testing::internal::CaptureStderr();
    std::thread saver([&] {
        while (!done) {
            Options().WindowMode ^= 1;
            SaveOptions();
            ++saves;
        }
    });
    bool found = false;
    for (int i = 0; i < 3000 && !found; ++i) {
        for (const char* suffix : {".copying", ".source", ".temp", ".backup", ".arrange"})
            found = found || run.HasFileWith(suffix);
        CDeleter(run.StagingRecord()).Init(".copying");
    }
    done = true;
    saver.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), ""); // no failed save shown
    EXPECT_FALSE(found);
    EXPECT_GT(saves, 0);
    EXPECT_EQ(kxtest::ReadFile(dir / "updater.option.xml"), OptionsFileText(Options()));
    EXPECT_EQ(kxtest::Names(dir.Path()), std::vector<std::string>{"updater.option.xml"});
}

// Game files whose names hold a staging suffix without ending in it are not
// marked: every sweep leaves them as they are.
TEST_F(Sweeps, LookAlikeNamesSurviveEverySweep) {
    // A name that is the suffix alone has no plain name: it is no staging
    // file either (a hidden ".backup" would otherwise stop every start).
    const char* lookAlikes = ".TEMP=11 a.source.txt=1 kx/.Source=10 kx/.backup.dat=8 kx/.backup=9 "
                             "kx/config.backup.ini=2 kx/config.ini=3 kx/ui.template.xml=4 "
                             "notes.copying.log=5 sub/.arrange=12 sub/.copying=13 "
                             "sub/x.arrange.dat=6 sub/y.TEMP.bak=7";
    Lay({{"kx/.backup", "9"},
         {"kx/.Source", "10"},
         {".TEMP", "11"},
         {"sub/.arrange", "12"},
         {"sub/.copying", "13"}});
    Lay({{"a.source.txt", "1"},
         {"kx/config.backup.ini", "2"},
         {"kx/config.ini", "3"},
         {"kx/ui.template.xml", "4"},
         {"notes.copying.log", "5"},
         {"sub/x.arrange.dat", "6"},
         {"sub/y.TEMP.bak", "7"},
         {"kx/.backup.dat", "8"}});
    // With real staging files beside them, through each path of the start sweep.
    Lay({{"z.copying", "c"}, {"z.backup", "b"}, {"q.qar.source", "s"}, {"r.temp", "t"}});
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), std::string(lookAlikes) + " z=b");
    // The commit path: saved copies renamed, then dropped.
    Lay({{"z.arrange", "a"}, {"w.backup", "w"}});
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), std::string(lookAlikes) + " z=b");
}

// Files named like staging files that the launcher did not stage are a
// player's, a mod's or planted: no sweep deletes, restores or commits them,
// none stops the start, and each is logged once; the record goes once all it
// named is settled.
TEST_F(Sweeps, WhatTheLauncherDidNotStageIsLeftAlone) {
    const char* planted = "mymod.source=m notes.copying=n release/kx.exe.backup=script "
                          "release/kx.exe=game saves/slot1.sav.backup=old saves/slot1.sav=mine "
                          "shot.temp=s x.arrange=x";
    Plant({{"release/kx.exe", "game"},
           {"release/kx.exe.backup", "script"},
           {"saves/slot1.sav", "mine"},
           {"saves/slot1.sav.backup", "old"},
           {"x.arrange", "x"},
           {"shot.temp", "s"},
           {"mymod.source", "m"},
           {"notes.copying", "n"}});
    Lay({{"kx/a.qar.source", "staged"}, {"b.txt.copying", "staged"}});
    nymLog::KXToolLogHandler::Instance()->ResetForTest();
    nymLog::SetLogLevel(6, "", 1);
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), planted);
    EXPECT_FALSE(kxtest::Exists(dir / "updater.staging.txt"));
    run.CleanUpStagingFiles();
    EXPECT_EQ(Tree(), planted);
    const std::string log = nymLog::KXToolLogHandler::Instance()->GetRecentLines();
    for (const char* name : {"release/kx.exe.backup", "shot.temp", "x.arrange"}) {
        const std::string line = InstallPath(name) + " left alone";
        EXPECT_NE(log.find(line), std::string::npos) << name << "\n" << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << name << " logged twice";
    }
}

// A staging file that is a symbolic link is dropped as a link: what it points
// to, outside the installation, keeps its content and its permissions.
TEST_F(Sweeps, ALinkNamedLikeAStagingFileIsDroppedAsALink) {
    kxtest::TempDir outside;
    const std::string target = outside / "own.txt";
    kxtest::WriteFile(target, "mine");
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    std::filesystem::create_directories(dir / "kx");
    run.StagingRecord().Add({InstallPath("kx/link.temp"), InstallPath("kx/save.backup")});
    std::filesystem::create_symlink(target, dir / "kx/link.temp");
    std::filesystem::create_symlink(target, dir / "kx/save.backup");
    run.CleanUpStagingFiles();
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(kxtest::ReadFile(target), "mine");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "kx/link.temp"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "kx/save")); // restored as it was saved
}

// Failures the walk cannot get past end the process naming the operation. A
// path longer than the system takes fails for root too, so no case depends on
// permissions: a file whose full name is too long cannot be made writable or
// deleted; a folder whose path is too long cannot be entered.
TEST_F(Sweeps, WhatCannotBeDeletedOrEnteredIsASystemError) {
    struct Case {
        const char* name;
        size_t extraLevels; // beyond the deepest folder whose path can still be named
        const char* message;
    };
    const Case cases[] = {
        {"file", 0, "CDeleter::OnFindFile\\(\\) failed with error 36: File name too long"},
        {"folder", 1, "CFileFinder::Find\\(\\) failed with error 36: File name too long"},
    };
    const std::string part(200, 'd');
    const std::string file = std::string(243, 'f') + ".source";
    const std::string before = std::filesystem::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempDir install;
        SetInstallFolder(install.Path());
        const size_t levels = (4095 - install.Path().size()) / (part.size() + 1) + c.extraLevels;
        // Made relative to each folder in turn: the full path is too long to name.
        ASSERT_EQ(chdir(install.Path().c_str()), 0);
        for (size_t i = 0; i < levels; ++i)
            ASSERT_TRUE(mkdir(part.c_str(), 0700) == 0 && chdir(part.c_str()) == 0);
        std::fclose(std::fopen(file.c_str(), "w"));
        std::string full = InstallFolder();
        for (size_t i = 0; i < levels; ++i)
            full += part + "/";
        run.StagingRecord().Add({full + file});
        ASSERT_EQ(chdir(before.c_str()), 0);
        EXPECT_EXIT(run.CleanUpStagingFiles(), ::testing::ExitedWithCode(ENAMETOOLONG), c.message);
        ASSERT_EQ(chdir(install.Path().c_str()), 0);
        for (size_t i = 0; i < levels; ++i)
            ASSERT_EQ(chdir(part.c_str()), 0);
        unlink(file.c_str());
        for (size_t i = 0; i < levels; ++i)
            ASSERT_TRUE(chdir("..") == 0 && rmdir(part.c_str()) == 0);
        ASSERT_EQ(chdir(before.c_str()), 0);
    }
    SetInstallFolder(dir.Path());
}

} // namespace
