#include "updater/app/Option.h"
#include "TestUtil.h"
#include "log/KXToolLogHandler.h"
#include "updater/app/Config.h"
#include "updater/app/GameLaunch.h"
#include "updater/app/Install.h"
#include "updater/app/Revision.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct OptionCase {
    const char* name;
    std::string file;
    int number; // 0: loads
    int directlyRun;
    int windowMode;
};

class OptionLoad : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionLoad, ReadsFlagsOrGivesNumber) {
    const OptionCase& c = GetParam();
    kxtest::TempDir dir;
    kxtest::WriteFile(dir / "updater.option.xml", c.file);
    COptions options;
    options.DirectlyRun = options.WindowMode = 7;
    EXPECT_EQ(LoadOptionsFile(dir / "updater.option.xml", &options), c.number);
    if (c.number == 0) {
        EXPECT_EQ(options.DirectlyRun, c.directlyRun);
        EXPECT_EQ(options.WindowMode, c.windowMode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionLoad,
    ::testing::Values(
        OptionCase{"AsWritten", "\r\r\n<Option DirectlyRun=\"1\" WindowMode=\"0\" />", 0, 1, 0},
        OptionCase{"OneLineAnyRoot", "<Settings DirectlyRun=\"1\" WindowMode=\"0\"/>", 0, 1, 0},
        OptionCase{"AnyOneCounts", "<O DirectlyRun=\"21\" WindowMode=\"10\"/>", 0, 1, 1},
        OptionCase{"NoOneIsZero", "<O DirectlyRun=\"yes\" WindowMode=\"\"/>", 0, 0, 0},
        OptionCase{"Malformed", "<O DirectlyRun=\"1\" WindowMode=\"1\"></P>", 36, 0, 0},
        OptionCase{"NoDirectlyRun", "<O WindowMode=\"1\"/>", 39, 0, 0},
        OptionCase{"NoWindowMode", "<O DirectlyRun=\"1\"/>", 44, 0, 0},
        OptionCase{"Empty", "", 0, 0, 0}, OptionCase{"OnlyLineEnds", "\r\n \r\n", 0, 0, 0},
        OptionCase{"Binary", std::string("\x00\xff\x01", 3), 39, 0, 0}),
    [](const auto& info) { return info.param.name; });

// The download cap: read as the command line takes it, written only once
// chosen (a file without one stays as it was), and one the launcher cannot
// read is as none chosen, never an error that stops the game.
TEST(Options, TheRateLimitIsReadAndKeptOnlyWhenChosen) {
    const std::pair<const char*, uint64_t> cases[] = {
        {" DownloadRateLimit=\"2M\"", 2097152},
        {" DownloadRateLimit=\"512000\"", 512000},
        {" DownloadRateLimit=\"0\"", 0},
        {" DownloadRateLimit=\"fast\"", kRateNotChosen},
        {"", kRateNotChosen},
        // The unit in either case.
        {" DownloadRateLimit=\"512k\"", 524288},
    };
    for (const auto& [attribute, rate] : cases) {
        SCOPED_TRACE(attribute);
        kxtest::TempDir dir;
        const std::string path = dir / "updater.option.xml";
        kxtest::WriteFile(path, std::string("<Option DirectlyRun=\"1\" WindowMode=\"0\"") +
                                    attribute + "/>");
        COptions options;
        ASSERT_EQ(LoadOptionsFile(path, &options), 0);
        EXPECT_EQ(options.DownloadRateLimit, rate);
        EXPECT_EQ(options.DirectlyRun, 1);
        SaveOptionsFile(path, options);
        COptions again;
        ASSERT_EQ(LoadOptionsFile(path, &again), 0);
        EXPECT_EQ(again.DownloadRateLimit, rate);
        EXPECT_EQ(kxtest::ReadFile(path).find("DownloadRateLimit") != std::string::npos,
                  rate != kRateNotChosen);
    }
}

TEST(Options, MissingOrEmptyFileIsWrittenWithBothFlagsZero) {
    for (const char* before : std::initializer_list<const char*>{"", "\r\n", nullptr}) {
        kxtest::TempDir dir;
        if (before)
            kxtest::WriteFile(dir / "updater.option.xml", before);
        COptions options{1, 1};
        EXPECT_EQ(LoadOptionsFile(dir / "updater.option.xml", &options), 0);
        EXPECT_EQ(options.DirectlyRun, 0);
        EXPECT_EQ(options.WindowMode, 0);
        EXPECT_EQ(kxtest::ReadFile(dir / "updater.option.xml"),
                  "\r\r\n<Option DirectlyRun=\"0\" WindowMode=\"0\" />");
    }
}

TEST(Options, SavingTwiceRestoresAndKeepsNoTemporaryFiles) {
    kxtest::TempDir dir;
    const std::string path = dir / "updater.option.xml";
    COptions options{0, 0};
    SaveOptionsFile(path, options);
    const std::string before = kxtest::ReadFile(path);
    options.WindowMode ^= 1;
    SaveOptionsFile(path, options);
    EXPECT_EQ(kxtest::ReadFile(path), "\r\r\n<Option DirectlyRun=\"0\" WindowMode=\"1\" />");
    options.WindowMode ^= 1;
    SaveOptionsFile(path, options);
    EXPECT_EQ(kxtest::ReadFile(path), before);
    EXPECT_EQ(kxtest::Names(dir.Path()), std::vector<std::string>{"updater.option.xml"});
}

TEST(Options, UnopenableFileIsLoggedAndLeftAlone) {
    kxtest::TempDir dir;
    auto* log = nymLog::KXToolLogHandler::Instance();
    log->ResetForTest();
    nymLog::SetLogLevel(6, "", 1);
    SaveOptionsFile(dir / "no-folder/updater.option.xml", COptions{1, 1});
    EXPECT_FALSE(kxtest::Exists(dir / "no-folder"));
    EXPECT_NE(log->GetRecentLines().find("(Error) Option("), std::string::npos);
    EXPECT_NE(log->GetRecentLines().find("[patch] save updater.option.xml failed"),
              std::string::npos);
}

// A target that cannot be written gives the log line only: no message, no
// temporary file left beside it, the file as it was.
TEST(Options, UnwritableFileIsLoggedOnly) {
    struct Case {
        const char* name;
        bool folder; // a folder in the file's place, else a read-only file
    };
    for (const Case c : {Case{"read-only file", false}, Case{"folder", true}}) {
        SCOPED_TRACE(c.name);
        if (!c.folder && geteuid() == 0) {
            std::printf("skipped the read-only case: root may write a read-only file\n");
            continue;
        }
        kxtest::TempDir dir;
        const std::string path = dir / "updater.option.xml";
        if (c.folder) {
            std::filesystem::create_directory(path);
        } else {
            kxtest::WriteFile(path, "as it was");
            chmod(path.c_str(), 0444);
        }
        auto* log = nymLog::KXToolLogHandler::Instance();
        log->ResetForTest();
        nymLog::SetLogLevel(6, "", 1);
        ::testing::internal::CaptureStderr();
        SaveOptionsFile(path, COptions{1, 0});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(log->GetRecentLines().find("save updater.option.xml failed"), std::string::npos);
        EXPECT_EQ(kxtest::Names(dir.Path()), std::vector<std::string>{"updater.option.xml"});
        if (!c.folder) {
            EXPECT_EQ(kxtest::ReadFile(path), "as it was");
        }
    }
}

struct RevisionCase {
    const char* name;
    const char* content; // nullptr: no file
    uint32_t revision;
    const char* after;
};

class RevisionRead : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(RevisionRead, ReadsFirstLine) {
    const RevisionCase& c = GetParam();
    kxtest::TempDir dir;
    const std::string path = dir / "updater.revision.txt";
    if (c.content)
        kxtest::WriteFile(path, c.content);
    uint32_t revision = 99;
    EXPECT_FALSE(ReadRevisionFile(path, &revision).has_value());
    EXPECT_EQ(revision, c.revision);
    EXPECT_EQ(kxtest::ReadFile(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RevisionRead,
    ::testing::Values(RevisionCase{"Missing", nullptr, 0, "0"}, RevisionCase{"Empty", "", 0, "0"},
                      RevisionCase{"Number", "1234", 1234, "1234"},
                      RevisionCase{"MoreLines", "1234\r\n99\n", 1234, "1234\r\n99\n"},
                      RevisionCase{"Letters", "abc", 0, "abc"},
                      RevisionCase{"BlanksAndSign", "  +17x", 17, "  +17x"},
                      RevisionCase{"EmptyFirstLine", "\n5", 0, "\n5"},
                      // Revisions are unsigned 32-bit: a larger number is the largest...
                      RevisionCase{"Huge", "99999999999", 4294967295u, "99999999999"},
                      RevisionCase{"AboveSigned", "3000000000", 3000000000u, "3000000000"}),
    [](const auto& info) { return info.param.name; });

TEST(Revision, WriteLeavesExactlyTheNumber) {
    kxtest::TempDir dir;
    const std::string path = dir / "updater.revision.txt";
    kxtest::WriteFile(path, "1234\nold tail that must go");
    EXPECT_FALSE(WriteRevisionFile(path, 1235).has_value());
    EXPECT_EQ(kxtest::ReadFile(path), "1235");
    uint32_t revision = 0;
    EXPECT_FALSE(ReadRevisionFile(path, &revision).has_value());
    EXPECT_EQ(revision, 1235u);
    // Never negative: a revision above 2147483647 is written as it is.
    EXPECT_FALSE(WriteRevisionFile(path, 2147483648u).has_value());
    EXPECT_EQ(kxtest::ReadFile(path), "2147483648");
    EXPECT_FALSE(ReadRevisionFile(path, &revision).has_value());
    EXPECT_EQ(revision, 2147483648u);
}

TEST(Revision, FailuresGiveTheirNumbers) {
    kxtest::TempDir dir;
    // A folder where the file should be cannot be opened.
    std::filesystem::create_directory(dir / "updater.revision.txt");
    uint32_t revision = 0;
    auto read = ReadRevisionFile(dir / "updater.revision.txt", &revision);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->number, 14);
    // A negative number says nothing about what is installed.
    for (const char* negative : {"-1", "  -17x", "-2147483648"}) {
        kxtest::WriteFile(dir / "negative.txt", negative);
        auto refused = ReadRevisionFile(dir / "negative.txt", &revision);
        ASSERT_TRUE(refused.has_value()) << negative;
        EXPECT_EQ(refused->number, kNegativeRevision);
    }
    std::filesystem::remove(dir / "negative.txt");
    auto write = WriteRevisionFile(dir / "missing-folder/updater.revision.txt", 1);
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->number, 33);
    // Nor can it be opened for writing.
    auto folder = WriteRevisionFile(dir / "updater.revision.txt", 1);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->number, 33);
    // A write the system refuses (a file size limit of 0 holds for root too).
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    const rlimit none{0, before.rlim_max};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &none);
    auto refused = WriteRevisionFile(dir / "other.txt", 1);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->number, 41);
    EXPECT_TRUE(refused->fileError.has_value());
    EXPECT_EQ(kxtest::Names(dir.Path()), std::vector<std::string>{"updater.revision.txt"});
}

class GameLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        SetInstallFolder(dir.Path());
        Config().Set("CannotRunKx_exe", "Cannot run the game");
    }
    kxtest::TempDir dir;
};

TEST_F(GameLaunch, StartsTheGameWithItsSwitchesInRelease) {
    kxtest::WriteFile(dir / "release/kx.exe",
                      "#!/bin/sh\necho \"$PWD|$*\" > \"$PWD/started.txt.tmp\"\n"
                      "mv \"$PWD/started.txt.tmp\" \"$PWD/started.txt\"\n");
    chmod((dir / "release/kx.exe").c_str(), 0755);
    RunGame();
    kxtest::WaitForFile(dir / "release/started.txt");
    std::string folder = dir.Path() + "release";
    EXPECT_EQ(kxtest::ReadFile(dir / "release/started.txt"),
              folder + "|-SERVICE -USEMULTIPLEQAR -USELOADINGIMG\n");
}

TEST_F(GameLaunch, MissingGameEndsWithItsMessage) {
    EXPECT_EXIT(RunGame(), ::testing::ExitedWithCode(1), "Cannot run the game \\(524\\)");
}

TEST_F(GameLaunch, MissingSettingsProgramIsIgnored) {
    OpenGameSettings();
}

} // namespace
