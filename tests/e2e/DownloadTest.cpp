// The download client against real servers on 127.0.0.1: nginx, and our
// fault-injecting server.
#include "Servers.h"
#include "TestUtil.h"
#include "log/KXToolLogHandler.h"
#include "updater/Config.h"
#include "updater/Install.h"
#include "updater/UpdateRun.h"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <thread>

namespace {

// Exercises the download client end to end against local servers: each case opens a CUpdateRun
// connection, calls CDownloader::Connect on a path and, when Connect returns kDone, hands the
// downloader to FileDownloadProcess, then checks both return codes, a line of the shared log and
// the local file. The fault server, its files and its request log are built once and shared by the
// whole Download suite, while every test gets a fresh install folder, log and run. Table-driven
// cases cover resume, 416, redirects, stalls and cut bodies. Further tests cover the read-retry
// allowance, block counting, the stop flag, the fetch tool, CThread's start and stop rules, and
// split patch volumes served by nginx.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Overwrites the timeout variable for the whole process before any server or client
        // exists, so the stall scenarios give up after about a second.
        setenv("KESTRANE_HTTP_TIMEOUT_MS", "1000", 1);
        files = new kxtest::TempDir;
        // Same size and seed as kA below, so every comparison against kA depends on the two calls
        // staying identical.
        kxtest::WriteFile(*files / "a.bin", kxtest::RandomBytes(50000, 1));
        // Exactly three 8192-byte blocks, used to show that the end is only detected by a fourth
        // read.
        kxtest::WriteFile(*files / "exact.bin", kxtest::RandomBytes(3 * 8192, 2));
        // Serves from the shared directory and records each request in requests.log, which
        // ResumeSendsTheRangeEveryTime reads back.
        fault = new kxtest::FaultServer(files->Path(), *files / "requests.log", 3);
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation, so the server stops before its directory goes
        // away.
        delete fault;
        delete files;
    }
    void SetUp() override {
        SetInstallFolder(install.Path());
        log = nymLog::KXToolLogHandler::Instance();
        // The log is a singleton, so it is reset per test; otherwise Log() could match a line
        // written by an earlier test.
        log->ResetForTest();
        nymLog::SetLogLevel(6, "", 1);
        // A failed assertion here aborts the test before any download is attempted.
        ASSERT_TRUE(run.OpenConnection(fault->Url()));
    }
    std::string Log() { return log->GetRecentLines(); }

    static kxtest::TempDir* files;
    static kxtest::FaultServer* fault;
    kxtest::TempDir install;
    nym::CMessageQueue queue;
    // Declared after queue because it takes a reference to it, and members are initialised in
    // declaration order.
    CUpdateRun run{queue};
    nymLog::KXToolLogHandler* log = nullptr;
};

kxtest::TempDir* Download::files = nullptr;
kxtest::FaultServer* Download::fault = nullptr;

struct Scenario {
    const char* name;
    const char* path;
    bool resume;
    std::optional<std::string> before; // local file before the download
    int connect;                       // Connect's result
    // Ignored whenever connect is not kDone, because the test then skips FileDownloadProcess.
    int process;                       // FileDownloadProcess's, when Connect gave 1
    const char* logLine;
    // An empty string still requires the file to exist, only empty; nullopt requires that no file
    // exists.
    std::optional<std::string> after; // local file afterwards; nullopt: no file
};

class DownloadScenario : public Download, public ::testing::WithParamInterface<Scenario> {};

TEST_P(DownloadScenario, ResultLogAndFile) {
    const Scenario& s = GetParam();
    const std::string local = install / "f.bin";
    if (s.before)
        kxtest::WriteFile(local, *s.before);
    CDownloader d;
    // Every scenario uses 8192-byte blocks, the same size exact.bin is built around.
    const int c = d.Connect(*run.Connection(), s.path, local, s.resume, 8192);
    EXPECT_EQ(c, s.connect);
    if (c == CDownloader::kDone) {
        bool received = false;
        EXPECT_EQ(run.FileDownloadProcess(d, &received), s.process);
    }
    d.Reset();
    // An empty logLine always matches, since find of "" returns 0; StallInHeaders relies on this
    // to check only the codes and the file.
    EXPECT_NE(Log().find(s.logLine), std::string::npos) << Log();
    if (s.after) {
        // Comparing sizes first makes a mismatch report two numbers instead of binary contents.
        EXPECT_EQ(kxtest::ReadFile(local).size(), s.after->size());
        EXPECT_TRUE(kxtest::ReadFile(local) == *s.after);
    } else {
        EXPECT_FALSE(kxtest::Exists(local));
    }
}

// Rebuilds the bytes of a.bin with the same seed and size, so scenarios can describe expected
// files without reading the server's copy.
const std::string kA = kxtest::RandomBytes(50000, 1);

// The name lambda turns each Scenario's name into the test name. Worked numbers: "Whole" expects
// 50000 bytes reported as 48 Kb, because 50000 / 1024 = 48.8 truncates to 48. StallInBody and
// ClosedMidBody expect process code 3 and keep the 1000 or 5000 bytes received before the cut.
INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadScenario,
    ::testing::Values(
        Scenario{"Whole", "/files/a.bin", false, std::nullopt, 1, 1,
                 "f.bin download complete : 50000 byte (48 Kb)", kA},
        Scenario{"Resume", "/files/a.bin", true, kA.substr(0, 1000), 1, 1, "download complete", kA},
        Scenario{"ResumeComplete416", "/files/a.bin", true, kA, 1, 1, "download complete : 50000",
                 kA},
        Scenario{"ChunkedNoLength", "/chunked", false, std::nullopt, 0, 0, "QueryInfo failed",
                 std::nullopt},
        Scenario{"Redirect", "/redirect", false, std::nullopt, 0, 0, "failed status! (302)",
                 std::nullopt},
        Scenario{"NotFound", "/missing", true, std::nullopt, 0, 0, "failed status! (404)",
                 std::nullopt},
        Scenario{"ServerError", "/error", false, std::nullopt, 0, 0, "failed status! (500)",
                 std::nullopt},
        Scenario{"Always416Fresh", "/always416", false, std::nullopt, 1, 1,
                 "Downloader(67): [common] continue?", std::string()},
        Scenario{"StallInHeaders", "/stall-headers", false, std::nullopt, 3, 0, "", std::nullopt},
        Scenario{"StallInBody", "/stall-body", false, std::nullopt, 1, 3,
                 "f.bin retry connect... (1000 B/100000 B)", std::string(1000, 's')},
        Scenario{"ClosedMidBody", "/close-mid", false, std::nullopt, 1, 3,
                 "f.bin retry connect... (5000 B/100000 B)", std::string(5000, 'c')},
        Scenario{"Malformed", "/malformed", false, std::nullopt, 0, 0,
                 "query info : ", std::nullopt},
        // A server that ignores the range: the file starts over instead of growing a second copy.
        Scenario{"RangeIgnored", "/ignore-range", true, std::string("partial"), 1, 1,
                 "range ignored", kA}),
    [](const auto& info) { return info.param.name; });

TEST_F(Download, ResumeSendsTheRangeEveryTime) {
    // Clearing the shared request log first leaves only this test's two requests in it.
    std::filesystem::remove(*files / "requests.log");
    // With 0 bytes on disk the resume still sends a range, bytes=0-. With 777 bytes it sends
    // bytes=777-, as the final comparison checks.
    for (size_t have : {size_t(0), size_t(777)}) {
        // Separate files per pass keep the first pass's complete file from turning the second into
        // a 416.
        const std::string local = install / ("r" + std::to_string(have));
        if (have)
            kxtest::WriteFile(local, kA.substr(0, have));
        CDownloader d;
        ASSERT_EQ(d.Connect(*run.Connection(), "/files/a.bin", local, true, 8192), 1);
        bool received = false;
        EXPECT_EQ(run.FileDownloadProcess(d, &received), 1);
        EXPECT_TRUE(received);
        EXPECT_EQ(kxtest::ReadFile(local), kA);
    }
    EXPECT_EQ(kxtest::ReadFile(*files / "requests.log"),
              "/files/a.bin bytes=0-\n/files/a.bin bytes=777-\n");
}

TEST_F(Download, FiveReadTimeOutsAreForgivenTheSixthFails) {
    // Each attempt uses a new CDownloader but the same run, so the timeout count lives in run.
    // Attempts 0 to 4 return 3, and attempt 5 returns 0.
    for (int i = 0; i < 6; ++i) {
        CDownloader d;
        ASSERT_EQ(d.Connect(*run.Connection(), "/close-mid", install / "x", false, 8192), 1);
        bool received = false;
        EXPECT_EQ(run.FileDownloadProcess(d, &received), i < 5 ? 3 : 0) << i;
    }
    EXPECT_NE(Log().find("x connection time out (5000 B/100000 B)"), std::string::npos);
    // A completed file forgives them again.
    CDownloader d;
    ASSERT_EQ(d.Connect(*run.Connection(), "/files/a.bin", install / "y", false, 8192), 1);
    bool received = false;
    EXPECT_EQ(run.FileDownloadProcess(d, &received), 1);
    // The count kept in run is back at zero after one complete download.
    EXPECT_EQ(run.m_readRetry, 0);
}

TEST_F(Download, ExactMultipleOfTheBlockNeedsOneMoreRead) {
    CDownloader d;
    ASSERT_EQ(d.Connect(*run.Connection(), "/files/exact.bin", install / "e", false, 8192), 1);
    // 3 × 8192 = 24576, the size written in SetUpTestSuite.
    EXPECT_EQ(d.GetTotal(), 3u * 8192);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.ReadBlock(), CDownloader::kMore);
    EXPECT_EQ(d.ReadBlock(), CDownloader::kDone);
}

TEST_F(Download, StopFlagEndsBetweenBlocks) {
    CDownloader d;
    ASSERT_EQ(d.Connect(*run.Connection(), "/files/a.bin", install / "s", false, 8192), 1);
    // Set before any block is read, so processing ends at the first check, returns 4 and logs the
    // cancellation.
    run.m_stop = 1;
    bool received = false;
    EXPECT_EQ(run.FileDownloadProcess(d, &received), 4);
    EXPECT_NE(Log().find("file download process cancelled"), std::string::npos);
    run.m_stop = 0;
}

TEST_F(Download, FetchToolCompletesOrPrintsTheLog) {
    // Runs the built tool as a separate process and judges it only by its exit code, stderr and
    // the output file.
    auto ok =
        kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "files/a.bin", install / "t.bin"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(kxtest::ReadFile(install / "t.bin"), kA);
    auto missing = kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "missing", install / "m"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("(Notice) failed status! (404)"), std::string::npos) << missing.err;
    // Read time-outs are retried by resuming until the allowance is used up.
    auto cut = kxtest::Run({KX_TOOL_BINARY, "fetch", fault->Url() + "close-mid", install / "c"});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.err.find("c connection time out"), std::string::npos) << cut.err;
}

TEST(Thread, StartingTwiceIsFatal) {
    struct Idle : CThread {
        void Run() override {
            while (!TestStop())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // EXPECT_EXIT runs the block in a child process, so the fatal exit on the second Start does
    // not end the test binary.
    EXPECT_EXIT(
        {
            Idle t;
            t.Start();
            t.Start();
        },
        ::testing::ExitedWithCode(1), "Invalid Handle Value \\(115\\)");
    // A fresh object: stopping a thread that was never started must also exit with code 1.
    Idle t;
    EXPECT_EXIT(t.Stop(10), ::testing::ExitedWithCode(1), "Invalid Handle Value \\(124\\)");
    // After the death checks, a normal start, suspend, resume and stop must succeed in this
    // process.
    ASSERT_TRUE(t.Start());
    t.Suspend();
    t.Resume();
    t.Stop(2000); // the run ends and the flag is cleared
    EXPECT_EQ(t.m_stop, 0);
    EXPECT_FALSE(t.IsRunning());
}

// A "Yes" to the cancel question: the run held at a cancellation point sees
// the stop there, before it could go on to its next step, and the answer never
// waits for the run (which, once complete, no longer tests the flag).
TEST(Thread, CancelAnswerStopsTheHeldRunWithoutWaiting) {
    struct Held : CThread {
        // -1 means the flag has not been tested yet; 1 means the stop was seen, 0 means it was
        // not.
        std::atomic<int> seen{-1};
        std::atomic<bool> reached{false};
        void Run() override {
            while (!reached)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seen = TestStop() ? 1 : 0; // held here; 0 would mean "go on and apply"
            for (;;)                   // a completed run idles without testing the flag
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto held = std::make_unique<Held>();
    ASSERT_TRUE(held->Start());
    // Suspending before setting reached keeps the thread from reaching TestStop, and the 50 ms
    // wait confirms that seen stays -1.
    held->Suspend();
    held->reached = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held->seen, -1) << "the run went on while held";
    // Polls up to 400 × 5 ms = 2 s for the resumed thread to test the flag.
    held->ResumeStopped();
    for (int i = 0; i < 400 && held->seen < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(held->seen, 1);
    // Answered again after the run completed: returns at once.
    held->Suspend();
    held->ResumeStopped();
    // Released instead of destroyed because its Run loop never returns.
    held.release(); // its thread never ends, as the launcher's run
}

// The same client against nginx, as publishers host their patches.
class Nginx : public ::testing::Test {
protected:
    void SetUp() override {
        // nginx gets a 5000 ms timeout instead of the 1000 ms used against the fault server.
        setenv("KESTRANE_HTTP_TIMEOUT_MS", "5000", 1);
        kxtest::WriteFile(root / "patch/revisions_v2.txt", "1.zip\n7.z01_02\n7.zip\n");
        kxtest::WriteFile(root / "patch/7.z01", kxtest::RandomBytes(20000, 3));
        kxtest::WriteFile(root / "patch/7.z02", kxtest::RandomBytes(5000, 4));
        kxtest::WriteFile(root / "patch/7.zip", kxtest::RandomBytes(100, 5));
        server = std::make_unique<kxtest::NginxServer>(root / "patch", root / "nginx");
        SetInstallFolder(install.Path());
        // A 4096-byte block, so 7.z01 (20000 bytes) takes several reads, while 7.zip (100 bytes)
        // fits in one.
        Config().Set("DownloadBlockSize", "4096");
        // Marks revision 1 as installed before the list is analysed.
        kxtest::WriteFile(install / "updater.revision.txt", "1");
        ASSERT_TRUE(run.OpenConnection(server->Url()));
    }
    kxtest::TempDir root, install;
    std::unique_ptr<kxtest::NginxServer> server;
    nym::CMessageQueue queue;
    CUpdateRun run{queue};
};

TEST_F(Nginx, ListsSplitPatchesResumeAnd416) {
    ASSERT_TRUE(run.DownloadList("revisions_v2.txt", "revisions_v2.txt"));
    ASSERT_TRUE(run.AnalyseHistory("revisions_v2.txt", run.m_history));
    ASSERT_EQ(run.m_history.size(), 3u);
    EXPECT_EQ(run.m_history[0].FileName(), "7.z01");
    // Six total steps make each finished file add one sixth: 1·100/6 = 16, 2·100/6 = 33 and
    // 3·100/6 = 50 after integer division.
    run.m_totalSteps = 6;
    // A partial first volume resumes; a complete one gets 416 and nothing new.
    kxtest::WriteFile(install / "7.z01", kxtest::RandomBytes(20000, 3).substr(0, 5000));
    // A complete 7.z02, so the server answers 416 and the step reports kNothingNew.
    kxtest::WriteFile(install / "7.z02", kxtest::RandomBytes(5000, 4));
    EXPECT_EQ(run.DownloadStep(run.m_history, 0), CUpdateRun::kReceived);
    EXPECT_EQ(run.DownloadStep(run.m_history, 1), CUpdateRun::kNothingNew);
    EXPECT_EQ(run.DownloadStep(run.m_history, 2), CUpdateRun::kNothingNew); // shorter than a block
    // Index 3 is past the three history entries.
    EXPECT_EQ(run.DownloadStep(run.m_history, 3), CUpdateRun::kFailed);     // wrong step
    for (const char* name : {"7.z01", "7.z02", "7.zip"})
        EXPECT_EQ(kxtest::ReadFile(install / name),
                  kxtest::ReadFile(root / (std::string("patch/") + name)));
    EXPECT_EQ(run.m_doneSteps, 3);
    // Total percent posted per file: 16, 33, 50.
    std::vector<uintptr_t> totals;
    nym::Message m;
    // A zero wait drains only the messages already posted by the steps above.
    while (queue.Take(&m, 0))
        if (m.id == kMsgTotalPercent)
            totals.push_back(m.wParam);
    EXPECT_EQ(totals, (std::vector<uintptr_t>{16, 33, 50}));
}

TEST_F(Nginx, MissingListFails) {
    // The list is not in the served directory, so DownloadList must fail.
    EXPECT_FALSE(run.DownloadList("QAR_FOLDER/qar_file_list.txt", "qar_file_list.txt"));
}

} // namespace
