// kestrane-tool fetch against our fault-injecting server on 127.0.0.1.
#include "Servers.h"
#include "TestUtil.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The payload every successful fetch must reproduce byte for byte; it is built during static
// initialisation, before SetUpTestSuite writes it to disk as a.bin.
const std::string kA = kxtest::RandomBytes(50000, 1);

// One server for the suite; the tool inherits the one-second read time-out
// from the environment.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before any tool runs, so every child process the tests start inherits it; the last
        // argument replaces a value already in the environment.
        setenv("KESTRANE_HTTP_TIMEOUT_MS", "1000", 1);
        files = new kxtest::TempDir;
        kxtest::WriteFile(*files / "a.bin", kA);
        // The server serves from the same temporary folder that holds a.bin and writes its request
        // log there as well.
        fault = new kxtest::FaultServer(files->Path(), *files / "requests.log", 3);
    }
    static void TearDownTestSuite() {
        // The server is deleted before the folder it serves from and logs into.
        delete fault;
        delete files;
    }

    // Shared by every test in the suite and owned by the two suite hooks; both are null outside
    // them.
    static kxtest::TempDir* files;
    static kxtest::FaultServer* fault;
    // Built anew for each test, so one test's downloads never meet another's files.
    kxtest::TempDir install;
};

kxtest::TempDir* Download::files = nullptr;
kxtest::FaultServer* Download::fault = nullptr;

TEST_F(Download, FetchToolCompletesOrPrintsTheLog) {
    auto ok =
        kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "files/a.bin", install / "t.bin"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(kxtest::ReadFile(install / "t.bin"), kA);
    // Redirects are followed as the launcher follows them.
    auto moved =
        kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "redirect", install / "moved.bin"});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_EQ(kxtest::ReadFile(install / "moved.bin"), kA);
    auto missing = kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "missing", install / "m"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("(Notice) failed status! (404)"), std::string::npos) << missing.err;
    // Read time-outs are retried by resuming until the allowance is used up.
    auto cut = kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "close-mid", install / "c"});
    // The resumes against a server that stops mid-file run out against the one-second time-out set
    // for the suite.
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.err.find("c connection time out"), std::string::npos) << cut.err;
}

// --resume says how the server answered the range; --require-ranges fails
// when it was ignored. A longer file on disk and a server answering 416 to
// everything are never "complete".
TEST_F(Download, ResumeSaysHowTheRangeWasAnswered) {
    // In each case, before is what r.bin holds when the tool starts, said is a piece of standard
    // error and after is the file's expected content; in the refused case the 7 bytes on disk are
    // the seven letters of "partial".
    const struct {
        const char* name;
        std::string path, before;
        bool requireRanges;
        int exitCode;
        std::string said, after;
    } cases[] = {
        {"resumed", "files/a.bin", kA.substr(0, 1000), true, 0, "resumed at byte 1000\n", kA},
        {"ignored", "ignore-range", "partial", false, 0,
         "server ignored the range, fetched whole\n", kA},
        {"ignored, ranges required", "ignore-range", "partial", true, 1,
         "server ignored the range, fetched whole\n"
         "the server does not honour byte ranges (--require-ranges)\n",
         kA},
        {"refused within the file, ranges required", "refuse-range", "partial", true, 1,
         "the server refused a range within its file (416 for 7 bytes on disk): asked for the "
         "whole file\nthe server does not honour byte ranges (--require-ranges)\n",
         kA},
        {"complete", "files/a.bin", kA, false, 0, "already complete\n", kA},
        {"longer on disk", "files/a.bin", kA + "tail", false, 0, "asked for the whole file\n", kA},
        {"416 to everything", "always416", "partial", false, 1, "asked for the whole file\n",
         "partial"},
        {"nothing to resume, ranges required", "files/a.bin", "", true, 1,
         "no range was asked, so none was checked", kA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites r.bin first, so no case sees what an earlier one left; an empty
        // before leaves an empty file, as in the last case.
        kxtest::WriteFile(install / "r.bin", c.before);
        std::vector<std::string> command = {KX_TOOL_BINARY, "fetch", fault->Url() + c.path,
                                            install / "r.bin", "--resume"};
        if (c.requireRanges)
            command.push_back("--require-ranges");
        auto r = kxtest::Run(command);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // Most expected texts keep their line endings, so a match also checks where the message's
        // line ends.
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // Compared inside EXPECT_TRUE so a mismatch does not print both strings, which can be
        // 50000 bytes long.
        EXPECT_TRUE(kxtest::ReadFile(install / "r.bin") == c.after);
    }
}

} // namespace
