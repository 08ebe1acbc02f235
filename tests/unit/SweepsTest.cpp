#include "updater/Sweeps.h"
#include "TestUtil.h"
#include "updater/Config.h"
#include "updater/Install.h"
#include "updater/UpdateRun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class Sweeps : public ::testing::Test {
protected:
    void SetUp() override {
        SetInstallFolder(dir.Path());
        Config().Set("PrefixError", "Files are in a state that cannot be repaired.");
        Config().Set("Repairing", "Repairing");
    }
    void Lay(std::initializer_list<std::pair<const char*, const char*>> files) {
        for (auto& [name, content] : files)
            kxtest::WriteFile(dir / name, content);
    }
    // Every file below the folder with its content, "name=content" sorted.
    std::string Tree() {
        std::vector<std::string> all;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
            if (e.is_regular_file())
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
    CRenamer().Init();
    EXPECT_EQ(Tree(), "a.arrange=1 b.arrange=2 c.arrange.arrange=3");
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

TEST_F(Sweeps, AFileThatCannotBeDeletedIsASystemError) {
    Lay({{"locked/a.source", "x"}});
    chmod((dir / "locked").c_str(), 0500);
    if (geteuid() == 0) {
        // Root deletes anyway; a folder in place of the file is what stops it.
        chmod((dir / "locked").c_str(), 0700);
        std::filesystem::remove(dir / "locked/a.source");
        std::filesystem::create_directories(dir / "locked/b.source/inner");
        kxtest::WriteFile(dir / "locked/b.source/inner/f", "");
        // A folder named like a staging file is walked, not deleted: nothing fails.
        run.CleanUpStagingFiles();
        EXPECT_TRUE(kxtest::Exists(dir / "locked/b.source/inner/f"));
        return;
    }
    EXPECT_EXIT(run.CleanUpStagingFiles(), ::testing::ExitedWithCode(EACCES),
                "CDeleter::OnFindFile\\(\\) failed with error 13: Permission denied");
    chmod((dir / "locked").c_str(), 0700);
}

} // namespace
