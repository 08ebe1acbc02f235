// The download client against real servers on 127.0.0.1: nginx, and our
// fault-injecting server.
#include "Servers.h"
#include "TestUtil.h"
#include "log/KXToolLogHandler.h"
#include "updater/app/Config.h"
#include "updater/app/Install.h"
#include "updater/formats/Minisign.h"
#include "updater/formats/ReleaseManifest.h"
#include "updater/run/UpdateRun.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <thread>

namespace {

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KESTRANE_HTTP_TIMEOUT_MS", "1000", 1);
        files = new kxtest::TempDir;
        kxtest::WriteFile(*files / "a.bin", kxtest::RandomBytes(50000, 1));
        kxtest::WriteFile(*files / "exact.bin", kxtest::RandomBytes(3 * 8192, 2));
        fault = new kxtest::FaultServer(files->Path(), *files / "requests.log", 3);
    }
    static void TearDownTestSuite() {
        delete fault;
        delete files;
    }
    void SetUp() override {
        SetInstallFolder(install.Path());
        log = nymLog::KXToolLogHandler::Instance();
        log->ResetForTest();
        nymLog::SetLogLevel(6, "", 1);
        ASSERT_TRUE(run.OpenConnection(fault->Url()));
    }
    std::string Log() { return log->GetRecentLines(); }

    static kxtest::TempDir* files;
    static kxtest::FaultServer* fault;
    kxtest::TempDir install;
    nym::CMessageQueue queue;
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
    int process;                       // FileDownloadProcess's, when Connect gave 1
    bool received;                     // a full block arrived
    const char* logLine;
    std::optional<std::string> after; // local file afterwards; nullopt: no file
};

class DownloadScenario : public Download, public ::testing::WithParamInterface<Scenario> {};

TEST_P(DownloadScenario, ResultLogAndFile) {
    const Scenario& s = GetParam();
    const std::string local = install / "f.bin";
    if (s.before)
        kxtest::WriteFile(local, *s.before);
    CDownloader d;
    const int c =
        static_cast<int>(d.Connect(*run.Sources().Connection(), s.path, local, s.resume, 8192));
    EXPECT_EQ(c, s.connect);
    if (c == static_cast<int>(CDownloader::Step::done)) {
        bool received = false;
        EXPECT_EQ(static_cast<int>(run.FileDownloadProcess(d, &received)), s.process);
        EXPECT_EQ(received, s.received);
    }
    d.Reset();
    EXPECT_NE(Log().find(s.logLine), std::string::npos) << Log();
    if (s.after) {
        EXPECT_EQ(kxtest::ReadFile(local).size(), s.after->size());
        EXPECT_TRUE(kxtest::ReadFile(local) == *s.after);
    } else {
        EXPECT_FALSE(kxtest::Exists(local));
    }
}

const std::string kA = kxtest::RandomBytes(50000, 1);

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadScenario,
    ::testing::Values(
        Scenario{"Whole", "/files/a.bin", false, std::nullopt, 1, 1, true,
                 "f.bin download complete : 50000 byte (48 Kb)", kA},
        Scenario{"Resume", "/files/a.bin", true, kA.substr(0, 1000), 1, 1, true,
                 "download complete", kA},
        Scenario{"ResumeComplete416", "/files/a.bin", true, kA, 1, 1, false,
                 "download complete : 50000", kA},
        // A file on disk longer than the server's is not taken as whole: it
        // is fetched again without a range.
        Scenario{"LongerOnDisk416", "/files/a.bin", true, kA + "more", 1, 1, true,
                 "416 for 50004 bytes on disk (the server's file has 50000), fetching f.bin whole",
                 kA},
        // A 416 to every request, ranged or not, is a failure, never "complete".
        Scenario{"Always416Resumed", "/always416", true, std::string("partial"), 0, 0, false,
                 "(no length given)", std::string("partial")},
        // A whole number of blocks: the last full block sets the flag.
        Scenario{"ExactBlocks", "/files/exact.bin", false, std::nullopt, 1, 1, true,
                 "download complete : 24576", kxtest::RandomBytes(3 * 8192, 2)},
        Scenario{"ChunkedNoLength", "/chunked", false, std::nullopt, 0, 0, false,
                 "QueryInfo failed", std::nullopt},
        Scenario{"Redirect", "/redirect", false, std::nullopt, 1, 1, true, "redirect 302 from", kA},
        Scenario{"NotFound", "/missing", true, std::nullopt, 0, 0, false, "failed status! (404)",
                 std::nullopt},
        Scenario{"ServerError", "/error", false, std::nullopt, 0, 0, false, "failed status! (500)",
                 std::nullopt},
        // Without a range a 416 explains nothing: the request fails, no file.
        Scenario{"Always416Fresh", "/always416", false, std::nullopt, 0, 0, false,
                 "Downloader(67): [common] continue?", std::nullopt},
        Scenario{"StallInHeaders", "/stall-headers", false, std::nullopt, 3, 0, false, "",
                 std::nullopt},
        Scenario{"StallInBody", "/stall-body", false, std::nullopt, 1, 3, false,
                 "f.bin retry connect... (1000 B/100000 B)", std::string(1000, 's')},
        Scenario{"ClosedMidBody", "/close-mid", false, std::nullopt, 1, 3, false,
                 "f.bin retry connect... (5000 B/100000 B)", std::string(5000, 'c')},
        Scenario{"Malformed", "/malformed", false, std::nullopt, 0, 0, false,
                 "query info : ", std::nullopt},
        // A server that ignores the range: the file starts over instead of growing a second copy.
        Scenario{"RangeIgnored", "/ignore-range", true, std::string("partial"), 1, 1, true,
                 "range ignored", kA},
        // A 206 from the file's start is the whole file too; one from another
        // byte than asked cannot continue the partial file, which stays.
        Scenario{"PartFromTheStart", "/range-from/0", true, kA.substr(0, 1000), 1, 1, true,
                 "range ignored", kA},
        Scenario{"PartFromAnotherByte", "/range-from/1100", true, kA.substr(0, 1000), 0, 0, false,
                 "wrong range (from 1100, asked 1000)", kA.substr(0, 1000)},
        Scenario{"PartAsAsked", "/range-from/1000", true, kA.substr(0, 1000), 1, 1, true,
                 "download complete : 50000", kA}),
    [](const auto& info) { return info.param.name; });

// A range goes out only for bytes on disk to continue: a plain GET from
// byte 0 is what a players' proxy can store.
TEST_F(Download, ResumeSendsTheRangeOnlyForBytesOnDisk) {
    std::filesystem::remove(*files / "requests.log");
    for (size_t have : {size_t(0), size_t(777)}) {
        const std::string local = install / ("r" + std::to_string(have));
        if (have)
            kxtest::WriteFile(local, kA.substr(0, have));
        CDownloader d;
        ASSERT_EQ(d.Connect(*run.Sources().Connection(), "/files/a.bin", local, true, 8192),
                  CDownloader::Step::done);
        bool received = false;
        EXPECT_EQ(run.FileDownloadProcess(d, &received), FetchResult::received);
        EXPECT_TRUE(received);
        EXPECT_EQ(kxtest::ReadFile(local), kA);
    }
    EXPECT_EQ(kxtest::ReadFile(*files / "requests.log"),
              "/files/a.bin -\n/files/a.bin bytes=777-\n");
}

// Redirects as object stores and download hosts answer: followed up to five
// hops, to http or https, each logged, as soon as their headers are in
// (whatever body follows, late or endless); a sixth, a loop, https to http
// and a Location that is missing, empty or no address are refused as a
// server that cannot be reached is, the log saying why. The range of a
// resumed download reaches the final server; credentials in a Location do not.
TEST_F(Download, RedirectsAreFollowedWithinTheirRules) {
    // Room for TLS handshakes on a loaded machine.
    setenv("KESTRANE_HTTP_TIMEOUT_MS", "5000", 1);
    kxtest::TempDir tls;
    kxtest::MakeCertificate(tls / "cert");
    const std::string port = std::to_string(Download::fault->Port());
    const std::string fault = "http://127.0.0.1:" + port;
    // https: the files at its root, and /down/ sent back to plain http.
    kxtest::NginxServer secure(files->Path(), tls / "nginx",
                               "location /down/ { rewrite ^/down/(.*)$ " + fault +
                                   "/files/$1 redirect; }",
                               tls / "cert/cert.pem", tls / "cert/key.pem");
    setenv("CURL_CA_BUNDLE", (tls / "cert/cert.pem").c_str(), 1);
    const std::string https = "https://127.0.0.1:" + std::to_string(secure.Port());
    kxtest::WriteFile(*files / "redirects.txt",
                      "/c6/ 301 /c5/\n/c5/ 301 /c4/\n/c4/ 302 /c3/\n/c3/ 303 /c2/\n"
                      "/c2/ 307 /c1/\n/c1/ 308 /files/\n"
                      "/loop-a/ 302 /loop-b/\n/loop-b/ 302 /loop-a/\n"
                      "/rel/deep/ 302 ../../files/\n/tls/ 302 " +
                          https + "/\n/userinfo/ 302 http://player:hunter2@127.0.0.1:" + port +
                          "/files/\n"
                          "/late/ 302 /files/ body=150 delay=0.05\n"
                          "/long-body/ 301 /files/ body=endless delay=0.05\n"
                          "/space/ 302 /sp\\x20ace/\n/sp%20ace/ 302 /files/\n"
                          "/control/ 302 /files/\\x01x/\n/empty/ 302 (empty)\n/none/ 302 (none)\n"
                          "/host/ 302 http://ex\\x20ample/\n");
    const struct {
        const char* name;
        std::string server, path;
        size_t have; // bytes on disk before: resumed when not 0
        bool served;
        std::string logged;
    } cases[] = {
        {"a chain of five", fault, "/c5/a.bin", 0, true,
         "redirect 308 from " + fault + "/c1/a.bin to " + fault + "/files/a.bin"},
        {"a sixth hop", fault, "/c6/a.bin", 0, false,
         "redirect 308 from " + fault + "/c1/a.bin to " + fault +
             "/files/a.bin refused: more than 5 redirects"},
        {"a loop", fault, "/loop-a/a.bin", 0, false,
         "to " + fault + "/loop-a/a.bin refused: a redirect loop"},
        {"a relative location", fault, "/rel/deep/a.bin", 0, true,
         "redirect 302 from " + fault + "/rel/deep/a.bin to " + fault + "/files/a.bin"},
        {"http to https", fault, "/tls/a.bin", 0, true, "to " + https + "/a.bin"},
        {"https to http", https, "/down/a.bin", 0, false,
         "redirect 302 from " + https + "/down/a.bin to " + fault +
             "/files/a.bin refused: from https to http"},
        {"credentials in the location", fault, "/userinfo/a.bin", 0, true,
         "redirect 302 from " + fault + "/userinfo/a.bin to " + fault + "/files/a.bin"},
        {"resumed across the chain", fault, "/c2/a.bin", 1000, true, "redirect 307 from"},
        {"a body after the headers", fault, "/late/a.bin", 0, true,
         "redirect 302 from " + fault + "/late/a.bin to " + fault + "/files/a.bin"},
        {"an endless body", fault, "/long-body/a.bin", 0, true,
         "redirect 301 from " + fault + "/long-body/a.bin to " + fault + "/files/a.bin"},
        // Sent on encoded, as common clients do.
        {"a space in the location", fault, "/space/a.bin", 0, true,
         "from " + fault + "/space/a.bin to " + fault + "/sp%20ace/a.bin"},
        {"a control character", fault, "/control/a.bin", 0, false,
         "to /files/\\x01x/a.bin refused: control characters in the Location"},
        {"an empty location", fault, "/empty/a.bin", 0, false,
         "redirect 302 from " + fault + "/empty/a.bin refused: an empty Location"},
        {"no location", fault, "/none/a.bin", 0, false,
         "redirect 302 from " + fault + "/none/a.bin refused: no Location"},
        {"no address", fault, "/host/a.bin", 0, false,
         "to http://ex ample/a.bin refused: not a valid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(*files / "requests.log");
        std::filesystem::remove(*files / "requests.log.auth");
        log->ResetForTest();
        ASSERT_TRUE(run.OpenConnection(c.server + "/"));
        const std::string local = install / "moved.bin";
        kxtest::WriteFile(local, kA.substr(0, c.have));
        CDownloader d;
        const auto step = d.Connect(*run.Sources().Connection(), c.path, local, c.have != 0, 8192);
        if (c.served) {
            EXPECT_EQ(step, CDownloader::Step::done) << Log();
            bool received = false;
            if (step == CDownloader::Step::done) {
                EXPECT_EQ(run.FileDownloadProcess(d, &received), FetchResult::received);
            }
            EXPECT_TRUE(kxtest::ReadFile(local) == kA);
        } else {
            EXPECT_EQ(step, CDownloader::Step::failed);
        }
        d.Reset();
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        EXPECT_EQ(Log().find("hunter2"), std::string::npos) << Log();
        EXPECT_FALSE(kxtest::Exists(*files / "requests.log.auth"));
        if (c.have != 0) {
            const std::string requests = kxtest::ReadFile(*files / "requests.log");
            EXPECT_NE(requests.find("/files/a.bin bytes=1000-"), std::string::npos) << requests;
        }
    }
    unsetenv("CURL_CA_BUNDLE");
    setenv("KESTRANE_HTTP_TIMEOUT_MS", "1000", 1);
}

TEST_F(Download, FiveReadTimeOutsAreForgivenTheSixthFails) {
    for (int i = 0; i < 6; ++i) {
        CDownloader d;
        ASSERT_EQ(d.Connect(*run.Sources().Connection(), "/close-mid", install / "x", false, 8192),
                  CDownloader::Step::done);
        bool received = false;
        EXPECT_EQ(run.FileDownloadProcess(d, &received),
                  i < 5 ? FetchResult::retry : FetchResult::failed)
            << i;
    }
    EXPECT_NE(Log().find("x connection time out (5000 B/100000 B)"), std::string::npos);
    // A completed file forgives them again.
    CDownloader d;
    ASSERT_EQ(d.Connect(*run.Sources().Connection(), "/files/a.bin", install / "y", false, 8192),
              CDownloader::Step::done);
    bool received = false;
    EXPECT_EQ(run.FileDownloadProcess(d, &received), FetchResult::received);
    EXPECT_EQ(run.Sources().ReadRetries(), 0);
}

TEST_F(Download, ExactMultipleOfTheBlockNeedsOneMoreRead) {
    CDownloader d;
    ASSERT_EQ(
        d.Connect(*run.Sources().Connection(), "/files/exact.bin", install / "e", false, 8192),
        CDownloader::Step::done);
    EXPECT_EQ(d.GetTotal(), 3u * 8192);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.ReadBlock(), CDownloader::Step::more);
    EXPECT_EQ(d.ReadBlock(), CDownloader::Step::done);
}

TEST_F(Download, StopFlagEndsBetweenBlocks) {
    CDownloader d;
    ASSERT_EQ(d.Connect(*run.Sources().Connection(), "/files/a.bin", install / "s", false, 8192),
              CDownloader::Step::done);
    run.m_stop = 1;
    bool received = false;
    EXPECT_EQ(run.FileDownloadProcess(d, &received), FetchResult::cancelled);
    EXPECT_NE(Log().find("file download process cancelled"), std::string::npos);
    run.m_stop = 0;
}

// A cancel while the last patch's last bytes arrive: the transfer stops,
// nothing is applied, and the run ends as a cancel with what arrived kept
// for the next start to resume, never as a complete update.
TEST_F(Download, CancelDuringTheLastDownloadEndsAsACancel) {
    kxtest::WriteFile(*files / "2.zip", kxtest::RandomBytes(3000, 7));
    Config().Set("CancelledDownload", "CancelledDownload");
    kxtest::WriteFile(install / "updater.revision.txt", "1");
    ASSERT_TRUE(run.OpenConnection(fault->Url() + "slow-end/"));
    run.History() = {{1, 2, 0}};
    EXPECT_EXIT(
        {
            std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                run.m_stop = 1;
            }).detach();
            run.UpdateRevisions();
            std::fprintf(stderr, "the run went on\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "2.zip CancelledDownload \\(1124\\)");
    EXPECT_EQ(kxtest::RandomBytes(3000, 7).rfind(kxtest::ReadFile(install / "2.zip"), 0), 0u);
    EXPECT_EQ(kxtest::ReadFile(install / "updater.revision.txt"), "1");
}

// A cancel that lands once a revision is applied and recorded (here: when the
// revision is posted) ends the run as a cancel, by the next entry or, after
// the last one, by the loop itself. The revision stays recorded and its patch
// files go as after any applied revision; the next entry's stay.
TEST_F(Download, ACancelAfterAnAppliedRevisionEndsAsACancel) {
    struct CancelOnRevision : nym::IMessageTarget {
        CUpdateRun* run = nullptr;
        void PostMessage(unsigned id, uintptr_t, intptr_t) override {
            if (id == kMsgRevision)
                run->m_stop = 1;
        }
    } window;
    CUpdateRun cancelled{window};
    window.run = &cancelled;
    Config().Set("CancelledDownload", "CancelledDownload");
    for (const int revision : {2, 3}) {
        const std::string zip = std::to_string(revision) + ".zip";
        ASSERT_EQ(kxtest::Run({"/usr/bin/python3", "-c",
                               "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    z.writestr('r' + sys.argv[2] + '.txt', 'applied')",
                               *files / zip, std::to_string(revision)})
                      .exitCode,
                  0);
    }
    struct Case {
        std::vector<RevisionEntry> history;
        const char* message;
        bool nextKept; // 3.zip, the entry after the applied one, stays for the next run
    };
    const Case cases[] = {
        {{{1, 2, 0}}, "2.zip CancelledDownload \\(1124\\)", false},
        {{{1, 2, 0}, {1, 3, 0}}, "3.zip CancelledDownload \\(1124\\)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        kxtest::WriteFile(install / "updater.revision.txt", "1");
        for (const RevisionEntry& e : c.history) // downloaded already
            std::filesystem::copy_file(*files / e.FileName(), install / e.FileName(),
                                       std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(cancelled.OpenConnection(fault->Url() + "files/"));
        cancelled.History() = c.history;
        cancelled.m_stop = 0;
        EXPECT_EXIT(
            {
                cancelled.UpdateRevisions();
                std::fprintf(stderr, "the run went on\n");
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), c.message);
        EXPECT_EQ(kxtest::ReadFile(install / "updater.revision.txt"), "2");
        EXPECT_EQ(kxtest::ReadFile(install / "r2.txt"), "applied");
        EXPECT_FALSE(kxtest::Exists(install / "2.zip"));
        EXPECT_EQ(kxtest::Exists(install / "3.zip"), c.nextKept);
        EXPECT_FALSE(kxtest::Exists(install / "r3.txt"));
        std::filesystem::remove(install / "3.zip");
    }
}

// How the download loop and the advance download end on a failed or a
// cancelled file: the entry's name, the text and the number of the caller.
struct LoopEnd {
    const char* name;
    bool prepared; // the advance download, else the revision loop
    bool stop;     // the stop flag set before, else the file is missing
    const char* message;
};

class DownloadLoopEnd : public Download, public ::testing::WithParamInterface<LoopEnd> {};

TEST_P(DownloadLoopEnd, EndsWithItsMessage) {
    const LoopEnd& c = GetParam();
    for (const char* key : {"FailedDownLoadFile", "CancelledDownload"})
        Config().Set(key, key);
    kxtest::WriteFile(install / "updater.revision.txt", "1");
    ASSERT_TRUE(run.OpenConnection(fault->Url() + "files/"));
    (c.prepared ? run.Prepared() : run.History()) = {{1, 3, 0}};
    run.m_stop = c.stop;
    EXPECT_EXIT(
        {
            if (c.prepared)
                run.DownloadPrepared();
            else
                run.UpdateRevisions();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
    run.m_stop = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadLoopEnd,
    ::testing::Values(
        LoopEnd{"HistoryFails", false, false, "3.zip FailedDownLoadFile \\(1124\\)"},
        LoopEnd{"HistoryCancelled", false, true, "3.zip CancelledDownload \\(1124\\)"},
        LoopEnd{"PreparedFails", true, false, "3.zip FailedDownLoadFile \\(1203\\)"},
        LoopEnd{"PreparedCancelled", true, true, "3.zip CancelledDownload \\(1226\\)"}),
    [](const auto& info) { return info.param.name; });

// Five connect time-outs in a row are retried; the sixth fails, and a
// successful connect forgives them again.
TEST_F(Download, ConnectRetryCounter) {
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(run.Sources().DownloadFile("/stall-headers", install / "h", true),
                  i < 5 ? FetchResult::retry : FetchResult::failed)
            << i;
    EXPECT_EQ(run.Sources().ConnectRetries(), 5);
    EXPECT_EQ(run.Sources().DownloadFile("/files/a.bin", install / "a", true),
              FetchResult::received);
    EXPECT_EQ(run.Sources().ConnectRetries(), 0);
}

// Lists are read in blocks of DownloadBlockSize, but never below 8192 bytes:
// one byte-count message per block read.
TEST_F(Download, ListBlockSizeHasAFloor) {
    kxtest::WriteFile(*files / "big.bin", kxtest::RandomBytes(200000, 8));
    const std::pair<const char*, size_t> cases[] = {{"4096", 25}, {"many", 25}, {"65536", 4}};
    for (const auto& [configured, blocks] : cases) {
        Config().Set("DownloadBlockSize", configured);
        nym::CMessageQueue counted;
        CUpdateRun listRun{counted};
        ASSERT_TRUE(listRun.OpenConnection(fault->Url()));
        ASSERT_TRUE(listRun.DownloadList("files/big.bin", "big.bin"));
        size_t messages = 0;
        nym::Message m;
        while (counted.Take(&m, 0))
            messages += m.id == kMsgBytes;
        EXPECT_EQ(messages, blocks) << configured;
    }
}

// The list analyses test the stop flag before every line.
TEST_F(Download, ListAnalysesStopOnTheFlag) {
    kxtest::WriteFile(install / "updater.revision.txt", "0");
    kxtest::WriteFile(install / "list.txt", "1.zip\n");
    run.m_stop = 1;
    EXPECT_FALSE(run.AnalyseHistory("list.txt", run.History()));
    std::map<std::string, RevisionEntry> packs;
    EXPECT_FALSE(run.AnalyseQarList("list.txt", packs));
    run.m_stop = 0;
    EXPECT_TRUE(run.History().empty());
    EXPECT_NE(Log().find("analysis history cancelled"), std::string::npos);
    EXPECT_NE(Log().find("analysis qar cancelled"), std::string::npos);
    EXPECT_TRUE(run.AnalyseHistory("list.txt", run.History()));
    EXPECT_EQ(run.History().size(), 1u);
}

// A signed release whose serial cannot be kept (a full disk, a store that
// cannot be written): the run goes on, and the player is told in the
// status, not only in the log; once it can be kept, the status is the run's.
TEST_F(Download, AReleaseSerialThatCannotBeKeptIsAWarningInTheStatus) {
    nymSign::CSecretKey key;
    key.Generate();
    CReleaseManifest manifest;
    manifest.serial = 3;
    manifest.expires = std::time(nullptr) + 3600;
    const std::string text = manifest.Text();
    kxtest::WriteFile(*files / "release_manifest.txt", text);
    kxtest::WriteFile(*files / "release_manifest.txt.minisig",
                      nymSign::Sign(key, text, "timestamp:0", "test").FileText());
    Config().Set("ReleaseKey", key.PublicKey().Base64());
    const std::string warning = ConfigTextOrDefault("ReleaseSerialNotStored");
    kxtest::TempDir config;
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    for (const bool writable : {false, true}) {
        // A file where the store's folder would be, and where the
        // installation's copy would be a folder: neither can be written.
        std::filesystem::remove_all(config / "kestrane");
        std::filesystem::remove_all(install / "updater.serial.txt");
        if (!writable) {
            kxtest::WriteFile(config / "kestrane", "");
            std::filesystem::create_directory(install / "updater.serial.txt");
        }
        ASSERT_TRUE(run.OpenConnection(fault->Url() + "files/"));
        run.SetUpSources();
        run.SetStatus("Prepairing", "");
        run.FetchRelease();
        EXPECT_EQ(run.Poster().StatusText() == warning, !writable) << run.Poster().StatusText();
    }
    EXPECT_NE(kxtest::ReadFile(install / "updater.serial.txt").find("=3\n"), std::string::npos);
    unsetenv("XDG_CONFIG_HOME");
    Config().Set("ReleaseKey", "");
}

// A list longer than any real history is refused before its lines become
// entries; one at the bound is read.
TEST_F(Download, ListsHaveABoundedNumberOfLines) {
    kxtest::WriteFile(install / "updater.revision.txt", "0");
    std::string lines;
    for (size_t i = 1; i <= kListLineLimit; ++i)
        lines += std::to_string(i) + ".zip\n";
    kxtest::WriteFile(install / "list.txt", lines);
    EXPECT_TRUE(run.AnalyseHistory("list.txt", run.History()));
    EXPECT_EQ(run.History().size(), kListLineLimit);
    kxtest::WriteFile(install / "list.txt", lines + "0.zip\n");
    run.History().clear();
    EXPECT_FALSE(run.AnalyseHistory("list.txt", run.History()));
    EXPECT_TRUE(run.History().empty());
}

// What the run posts: a status line of one or two texts, sent when it
// changes; percents sent when they change; one shared last value for the
// byte and entry counts.
TEST_F(Download, PostingDeduplicatesAndFormatsTheStatus) {
    auto taken = [this] {
        std::vector<std::pair<unsigned, uintptr_t>> out;
        nym::Message m;
        while (queue.Take(&m, 0))
            out.emplace_back(m.id, m.wParam);
        return out;
    };
    using Posts = std::vector<std::pair<unsigned, uintptr_t>>;
    run.SetStatus("Preparing", "failed");
    EXPECT_EQ(run.Poster().StatusText(), "Preparing 'failed'");
    run.SetStatus("Preparing", "failed");
    run.SetStatus("Complete", "");
    EXPECT_EQ(run.Poster().StatusText(), "Complete");
    EXPECT_EQ(taken(), (Posts{{kMsgStatus, 0}, {kMsgStatus, 0}}));
    run.Poster().PostTotalPercent(40);
    run.Poster().PostTotalPercent(40);
    run.SetCurrentProgress(1, 3);
    run.SetCurrentProgress(2, 6);
    run.SetCurrentProgress(0, 5);
    run.SetCurrentProgress(5, 0);
    EXPECT_EQ(taken(),
              (Posts{{kMsgTotalPercent, 40}, {kMsgCurrentPercent, 33}, {kMsgCurrentPercent, 0}}));
    run.Poster().PostCount(5, 10, nym::IProgress::Unit::bytes);
    run.Poster().PostCount(
        5, 10, nym::IProgress::Unit::entries); // the same first value: nothing, whatever the kind
    run.Poster().PostCount(6, 10, nym::IProgress::Unit::entries);
    run.Poster().PostCount(
        7, 10, static_cast<nym::IProgress::Unit>(2)); // no message of its own, but remembered
    run.Poster().PostCount(7, 10, nym::IProgress::Unit::bytes);
    EXPECT_EQ(taken(), (Posts{{kMsgBytes, 5}, {kMsgEntries, 6}}));
}

// A hostile or broken server against the bounds every transfer has: the
// low-speed limit, the deadline of a file whose size is known, the lists'
// cap, and the stop flag tested while the transfer waits for the server.
// The drips last far longer than each bound, so a missing bound shows as
// a wrong result or a run past the limit, never as a hang.
struct HostileCase {
    const char* name;
    const char* path;   // on the fault server
    bool list;          // fetched as a list (capped, deadline) or as a patch
    nym::CLowSpeed low; // LowSpeedLimit, LowSpeedTime
    bool cancel;        // the stop flag is set once the request arrived
    FetchResult result;
    int limitSeconds; // the case ends well within this
};

class HostileServer : public Download, public ::testing::WithParamInterface<HostileCase> {
protected:
    void TearDown() override {
        Config().Set("LowSpeedLimit", "");
        Config().Set("LowSpeedTime", "");
        run.m_stop = 0;
    }
};

TEST_P(HostileServer, EveryTransferIsBounded) {
    const HostileCase& c = GetParam();
    kxtest::WriteFile(*files / "big.txt", std::string((1 << 20) + 1, '\n'));
    Config().Set("LowSpeedLimit", std::to_string(c.low.bytesPerSecond));
    Config().Set("LowSpeedTime", std::to_string(c.low.seconds));
    ASSERT_TRUE(run.OpenConnection(fault->Url()));
    std::filesystem::remove(*files / "requests.log");
    std::thread canceller;
    if (c.cancel)
        canceller = std::thread([&] {
            // Once the body is flowing: the transfer waits inside a read (a
            // generous bound; the stop comes either way).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (
                std::chrono::steady_clock::now() < until &&
                (!kxtest::Exists(*files / "requests.log") ||
                 kxtest::ReadFile(*files / "requests.log").find(std::string(c.path) + " sent 3") ==
                     std::string::npos))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            run.m_stop = 1;
        });
    const std::string local = install / "got.txt";
    const auto start = std::chrono::steady_clock::now();
    const FetchResult result = c.list ? run.Sources().FetchList(c.path + 1, "got.txt")
                                      : run.Sources().DownloadFile(c.path, local, false);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (canceller.joinable())
        canceller.join();
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << Log();
    EXPECT_LT(seconds, c.limitSeconds);
    // A list that failed is not left behind, whatever it held.
    if (c.list) {
        EXPECT_FALSE(kxtest::Exists(local));
    }
}

// A cap below the low-speed floor (the publisher's default here) never
// makes a transfer held to it fail as one that drips, by the deadline of a
// body of known size.
TEST_F(Download, ACapBelowTheLowSpeedFloorDoesNotTripIt) {
    constexpr size_t kSize = 6 * 1024; // 6 s at the cap; the floor's deadline: 1 s + 3 s
    kxtest::WriteFile(*files / "capped.bin", kxtest::RandomBytes(kSize, 3));
    Config().Set("LowSpeedLimit", "2000");
    Config().Set("LowSpeedTime", "2");
    Config().Set("DownloadRateLimit", "1K");
    const bool opened = run.OpenConnection(fault->Url());
    Config().Set("LowSpeedLimit", "");
    Config().Set("LowSpeedTime", "");
    Config().Set("DownloadRateLimit", "");
    ASSERT_TRUE(opened);
    nym::CHttpRequest request(*run.Sources().Connection(), "/files/capped.bin");
    request.ExpectAtMost(kSize);
    request.Send("");
    std::string body(kSize + 1, '\0');
    size_t got = 0;
    while (size_t n = request.Read(body.data() + got, body.size() - got))
        got += n;
    nym::CHttpException error(0, "");
    EXPECT_FALSE(request.Failed(&error)) << error.m_text;
    EXPECT_EQ(got, kSize);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, HostileServer,
    ::testing::Values(
        // 4 bytes a second, every byte in time for the inactivity time-out.
        HostileCase{
            "DripBelowTheRate", "/drip/250/1/160", false, {100, 2}, false, FetchResult::retry, 20},
        // Fast enough for the low-speed check (off for minutes here), too
        // slow for the list's deadline: 1 MiB at 1 MB/s plus the time-out.
        HostileCase{"ListPastItsDeadline",
                    "/drip/250/50000/1000000",
                    true,
                    {1000000, 600},
                    false,
                    FetchResult::failed,
                    5},
        HostileCase{"EndlessList", "/endless/x", true, {}, false, FetchResult::failed, 20},
        HostileCase{"ListBeyondItsCap", "/files/big.txt", true, {}, false, FetchResult::failed, 20},
        // A cancel ends a stalled transfer, a patch or a list, at once.
        HostileCase{"CancelWhilePatchDrips",
                    "/drip/200/1/60",
                    false,
                    {0, 0},
                    true,
                    FetchResult::cancelled,
                    6},
        HostileCase{"CancelWhileListDrips",
                    "/drip/200/1/60",
                    true,
                    {0, 0},
                    true,
                    FetchResult::cancelled,
                    6}),
    [](const auto& info) { return info.param.name; });

// The same client against nginx, as publishers host their patches.
class Nginx : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KESTRANE_HTTP_TIMEOUT_MS", "5000", 1);
        kxtest::WriteFile(root / "patch/revisions_v2.txt", "1.zip\n7.z01_02\n7.zip\n");
        kxtest::WriteFile(root / "patch/7.z01", kxtest::RandomBytes(20000, 3));
        kxtest::WriteFile(root / "patch/7.z02", kxtest::RandomBytes(5000, 4));
        kxtest::WriteFile(root / "patch/7.zip", kxtest::RandomBytes(100, 5));
        server = std::make_unique<kxtest::NginxServer>(root / "patch", root / "nginx");
        SetInstallFolder(install.Path());
        Config().Set("DownloadBlockSize", "4096");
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
    ASSERT_TRUE(run.AnalyseHistory("revisions_v2.txt", run.History()));
    ASSERT_EQ(run.History().size(), 3u);
    EXPECT_EQ(run.History()[0].FileName(), "7.z01");
    run.StepCount().total = 6;
    // A partial first volume resumes; a complete one gets 416 and nothing new.
    kxtest::WriteFile(install / "7.z01", kxtest::RandomBytes(20000, 3).substr(0, 5000));
    kxtest::WriteFile(install / "7.z02", kxtest::RandomBytes(5000, 4));
    EXPECT_EQ(run.DownloadStep(run.History(), 0), FetchResult::received);
    EXPECT_EQ(run.DownloadStep(run.History(), 1), FetchResult::nothingNew);
    EXPECT_EQ(run.DownloadStep(run.History(), 2), FetchResult::nothingNew); // shorter than a block
    EXPECT_EQ(run.DownloadStep(run.History(), 3), FetchResult::failed);     // wrong step
    for (const char* name : {"7.z01", "7.z02", "7.zip"})
        EXPECT_EQ(kxtest::ReadFile(install / name),
                  kxtest::ReadFile(root / (std::string("patch/") + name)));
    EXPECT_EQ(run.StepCount().done, 3);
    // Total percent: 16, 33, 50 as each file ends, and on the way there the
    // bytes of the resumed volume move it (the two complete ones bring none).
    std::vector<uintptr_t> totals;
    nym::Message m;
    while (queue.Take(&m, 0))
        if (m.id == kMsgTotalPercent)
            totals.push_back(m.wParam);
    ASSERT_GE(totals.size(), 4u);
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end())) << ::testing::PrintToString(totals);
    EXPECT_LT(totals.front(), 16u);
    EXPECT_EQ(std::vector<uintptr_t>(totals.end() - 3, totals.end()),
              (std::vector<uintptr_t>{16, 33, 50}));
}

// Players behind a proxy named in the environment: HTTPS through a CONNECT
// tunnel to nginx with TLS, and plain HTTP through the same proxy. The
// tunnel's own "200 Connection established" must not be taken for the
// server's answer; a few attempts each, as the fault showed on some only.
struct ProxyCase {
    const char* name;
    bool tls;
    const char* variable;
    const char* logged; // the proxy's log line begins so
};

class Proxied : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(Proxied, ListsAndPatchesComeThroughTheProxy) {
    const ProxyCase& c = GetParam();
    kxtest::TempDir root, install;
    setenv("KESTRANE_HTTP_TIMEOUT_MS", "5000", 1);
    const std::string body = kxtest::RandomBytes(30000, 6);
    kxtest::WriteFile(root / "patch/revisions_v2.txt", "1.zip\n2.zip\n");
    kxtest::WriteFile(root / "patch/2.zip", body);
    if (c.tls)
        kxtest::MakeCertificate(root / "tls");
    kxtest::NginxServer server(root / "patch", root / "nginx", "",
                               c.tls ? root / "tls/cert.pem" : "",
                               c.tls ? root / "tls/key.pem" : "");
    kxtest::ProxyServer proxy(root / "proxy.log");
    for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "https_proxy",
                          "HTTPS_PROXY", "http_proxy"})
        unsetenv(v);
    setenv(c.variable, proxy.Url().c_str(), 1);
    if (c.tls)
        setenv("CURL_CA_BUNDLE", (root / "tls/cert.pem").c_str(), 1);
    SetInstallFolder(install.Path());
    kxtest::WriteFile(install / "updater.revision.txt", "1");
    for (int attempt = 0; attempt < 5; ++attempt) {
        nym::CMessageQueue queue;
        CUpdateRun run{queue};
        ASSERT_TRUE(run.OpenConnection(server.Url()));
        ASSERT_TRUE(run.DownloadList("revisions_v2.txt", "revisions_v2.txt")) << attempt;
        ASSERT_TRUE(run.AnalyseHistory("revisions_v2.txt", run.History()));
        ASSERT_EQ(run.History().size(), 1u);
        std::filesystem::remove(install / "2.zip");
        EXPECT_EQ(run.DownloadStep(run.History(), 0), FetchResult::received) << attempt;
        EXPECT_TRUE(kxtest::ReadFile(install / "2.zip") == body) << attempt;
    }
    unsetenv(c.variable);
    unsetenv("CURL_CA_BUNDLE");
    const std::string log = kxtest::ReadFile(root / "proxy.log");
    const std::string expected =
        std::string(c.logged) + "127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(log.rfind(expected, 0), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    FromTheEnvironment, Proxied,
    ::testing::Values(ProxyCase{"HttpsThroughTunnel", true, "https_proxy", "CONNECT "},
                      ProxyCase{"HttpThroughProxy", false, "http_proxy", "GET http://"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Nginx, MissingListFails) {
    EXPECT_FALSE(run.DownloadList("QAR_FOLDER/qar_file_list.txt", "qar_file_list.txt"));
}

} // namespace
