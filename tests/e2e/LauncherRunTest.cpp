// The launcher binary running headless against nginx on 127.0.0.1.
#include "Servers.h"
#include "TestUtil.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

class LauncherRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "install/release");
        std::filesystem::create_directories(root / "run");
        std::filesystem::copy_file(KX_UPDATER_BINARY, root / "install/kestrane-updater");
        Serve("revisions_v2.txt", "");
        Serve("prepare_revision_v2.txt", "");
        Serve("QAR_FOLDER/qar_file_list.txt", "9\n");
        server = std::make_unique<kxtest::NginxServer>(root / "server", root / "nginx");
        Configure(server->Url() + "patch/");
        kxtest::WriteFile(root / "install/updater.revision.txt", "5");
    }
    void Serve(const std::string& name, const std::string& content) {
        kxtest::WriteFile(root / ("server/patch/" + name), content);
    }
    void Configure(const std::string& revisions, const std::string& directlyRun = "0") {
        kxtest::WriteFile(root / "install/updater.config.xml",
                          kxtest::ConfigXml({{"Revisions", revisions},
                                             {"Prepairing", "Preparing"},
                                             {"Fail", "failed"},
                                             {"FailedDownLoadList", "No list"},
                                             {"FailedAnalysisDownLoadList", "Bad list"},
                                             {"FailedDownLoadQarFileList", "No pack list"}}));
        kxtest::WriteFile(root / "install/updater.option.xml",
                          "<Option DirectlyRun=\"" + directlyRun + "\" WindowMode=\"0\"/>");
    }
    // The launcher, through a program put before it when one is given.
    kxtest::RunResult Start(std::vector<std::string> before = {},
                            const std::vector<std::string>& arguments = {}) {
        before.push_back(root / "install/kestrane-updater");
        before.insert(before.end(), arguments.begin(), arguments.end());
        return kxtest::Run(before, kxtest::HeadlessLauncherEnv(root.Path()), 60);
    }
    kxtest::TempDir root;
    std::unique_ptr<kxtest::NginxServer> server;
};

TEST_F(LauncherRun, CompletesAndFetchesTheFirstPreparedFileThatBringsData) {
    Serve("prepare_revision_v2.txt", "9.zip\n8.zip\n");
    Serve("8.zip", std::string(100, '8'));   // shorter than a block: the walk goes on
    Serve("9.zip", std::string(30000, '9')); // brings data: the walk stops here
    Serve("10.zip", "never fetched");
    kxtest::WriteFile(root / "install/kx/a.qar.source", "left by an interrupted run");
    kxtest::WriteFile(root / "install/updater.staging.txt", "kx/a.qar.source\n");
    auto r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Checking\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Downloading '9.zip'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Complete\n"), std::string::npos) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/8.zip"), std::string(100, '8'));
    EXPECT_EQ(kxtest::ReadFile(root / "install/9.zip"), std::string(30000, '9'));
    EXPECT_FALSE(kxtest::Exists(root / "install/kx/a.qar.source"));
    EXPECT_EQ(kxtest::ReadFile(root / "install/qar_file_list.txt"), "9\n");
}

// The prepared file already fetched is only checked at the next start (the
// server answers 416): the status says so instead of announcing a download.
TEST_F(LauncherRun, ASecondStartChecksWhatItFetchedAhead) {
    Serve("prepare_revision_v2.txt", "9.zip\n");
    Serve("9.zip", std::string(30000, '9'));
    auto first = Start();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.err.find("Downloading '9.zip'\n"), std::string::npos) << first.err;
    auto second = Start();
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.err.find("CheckingFile '9.zip'\n"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("Downloading"), std::string::npos) << second.err;
    // A file that grew on the server is a download again once bytes come.
    Serve("9.zip", std::string(40000, '9'));
    auto third = Start();
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_NE(third.err.find("Downloading '9.zip'\n"), std::string::npos) << third.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/9.zip"), std::string(40000, '9'));
}

// A repair that finds no server says the server cannot be reached, not that
// the server lacks the installed revision's table (which it says when the
// server answers).
TEST_F(LauncherRun, ARepairWithoutTheServerSaysItCannotBeReached) {
    auto served = Start({}, {"--repair"});
    EXPECT_EQ(served.exitCode, 1);
    EXPECT_NE(served.err.find("no release table for the installed revision 5 on the server"),
              std::string::npos)
        << served.err;
    Configure("http://127.0.0.1:" + std::to_string(kxtest::FreePort()) + "/patch/");
    auto down = Start({}, {"--repair"});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_NE(down.err.find("FailedConnectServer (233)"), std::string::npos) << down.err;
    EXPECT_EQ(down.err.find("no release table"), std::string::npos) << down.err;
}

// Values no one meant: each ends with the configuration's text and its
// number and status 1, or falls back to what works.
TEST_F(LauncherRun, OddConfigurationValues) {
    for (const std::string address :
         {" ", "not a url", "ftp://127.0.0.1/patch/", "http://127.0.0.1:99999/patch/",
          "http://user:pw@127.0.0.1/patch/"}) {
        Configure(address);
        auto r = Start();
        EXPECT_EQ(r.exitCode, 1) << address;
        EXPECT_TRUE(r.err.ends_with("\nRevisionsNotAnAddress (196)\n")) << address << r.err;
    }
    Configure(server->Url() + "patch/");
    // A revision below 0 says nothing about what is installed.
    kxtest::WriteFile(root / "install/updater.revision.txt", "-1");
    auto negative = Start();
    EXPECT_EQ(negative.exitCode, 1);
    EXPECT_TRUE(negative.err.ends_with("UpdaterRevisionTxtNotExist (19)\n")) << negative.err;
    EXPECT_EQ(negative.err.find("Complete"), std::string::npos) << negative.err;
    kxtest::WriteFile(root / "install/updater.revision.txt", "5");
    // An empty option file is the defaults, written anew.
    kxtest::WriteFile(root / "install/updater.option.xml", "");
    auto empty = Start();
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.option.xml"),
              "\r\r\n<Option DirectlyRun=\"0\" WindowMode=\"0\" />");
    // A start pause that is no number of milliseconds is the usual one, not an endless wait.
    auto env = kxtest::HeadlessLauncherEnv(root.Path());
    env["KESTRANE_START_PAUSE_MS"] = "-1";
    auto paused = kxtest::Run({root / "install/kestrane-updater"}, env, 60);
    EXPECT_EQ(paused.exitCode, 0) << paused.err;
}

TEST_F(LauncherRun, ListFailuresEndWithTheirNumbers) {
    struct Case {
        std::function<void()> arrange;
        std::string message;
    };
    // Each case breaks an earlier step than the one before it.
    const Case cases[] = {
        {[&] { Serve("QAR_FOLDER/qar_file_list.txt", "9\n10\n"); },
         "FailedAnalyQarFileList\n\nqar_file_list.txt (942)\n"},
        {[&] { Serve("prepare_revision_v2.txt", "1234\n"); },
         "FailedAnalyDnLoadPrepareList\n\nprepare_revision_v2.txt (918)\n"},
        {[&] { Serve("revisions_v2.txt", "1.zip\n1234\n"); },
         "Bad list\n\nrevisions_v2.txt (894)\n"},
        {[&] { std::filesystem::remove(root / "server/patch/QAR_FOLDER/qar_file_list.txt"); },
         "No pack list\n\nqar_file_list.txt (870)\n"},
        {[&] { std::filesystem::remove(root / "server/patch/prepare_revision_v2.txt"); },
         "FailedDownLoadPrepareList\n\nprepare_revision_v2.txt (844)\n"},
        {[&] { Configure("http://127.0.0.1:" + std::to_string(kxtest::FreePort()) + "/"); },
         "No list\n\nrevisions_v2.txt (820)\n"},
    };
    for (const Case& c : cases) {
        c.arrange();
        auto r = Start();
        EXPECT_EQ(r.exitCode, 1);
        // The status line says the run failed; the box says what failed.
        EXPECT_NE(r.err.find("\nfailed\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("'failed'"), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    }
}

TEST_F(LauncherRun, AppliesAPatchWithFilesAndAPackArchiveDelta) {
    // Installed: a pack archive and an executable.
    kxtest::WriteFile(root / "pk-old/kx/a.txt", "old a");
    ASSERT_EQ(
        kxtest::Run({KX_TOOL_BINARY, "qar", "create", root / "install/kx/a.qar", root / "pk-old"})
            .exitCode,
        0);
    kxtest::WriteFile(root / "install/release/tool.sh", "old");
    chmod((root / "install/release/tool.sh").c_str(), 0755);
    // The patch: entries under a folder named after it, in another letter case.
    kxtest::WriteFile(root / "pk-new/kx/a.txt", "new a");
    kxtest::WriteFile(root / "pk-new/kx/b.txt", "new b");
    ASSERT_EQ(
        kxtest::Run({KX_TOOL_BINARY, "qar", "create", root / "patch/6/KX/A.QAR", root / "pk-new"})
            .exitCode,
        0);
    kxtest::WriteFile(root / "patch/6/Release/tool.sh", "new");
    // Info-ZIP records the mode; of it only the execute bit counts.
    chmod((root / "patch/6/Release/tool.sh").c_str(), 0750);
    kxtest::WriteFile(root / "patch/6/data/new.txt", "brand new");
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch", root / "server/patch/6.zip"));
    Serve("revisions_v2.txt", "6.zip\n");
    auto r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "6");
    EXPECT_FALSE(kxtest::Exists(root / "install/6.zip"));
    EXPECT_EQ(kxtest::ReadFile(root / "install/release/tool.sh"), "new");
    struct stat st;
    stat((root / "install/release/tool.sh").c_str(), &st);
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
    EXPECT_EQ(kxtest::ReadFile(root / "install/data/new.txt"), "brand new");
    EXPECT_FALSE(kxtest::Exists(root / "install/kx/a.qar.source"));
    auto a = kxtest::Run({KX_TOOL_BINARY, "qar", "cat", root / "install/kx/a.qar", "kx/a.txt"});
    EXPECT_EQ(a.out, "new a");
    auto b = kxtest::Run({KX_TOOL_BINARY, "qar", "cat", root / "install/kx/a.qar", "kx/b.txt"});
    EXPECT_EQ(b.out, "new b");
}

TEST_F(LauncherRun, ASelfPatchMarkerHandsOverToTheGame) {
    kxtest::WriteFile(root / "install/release/kx.exe",
                      "#!/bin/sh\necho started > started.tmp && mv started.tmp started.txt\n");
    chmod((root / "install/release/kx.exe").c_str(), 0755);
    kxtest::WriteFile(root / "patch6/release/patch/patch.ini", "[SelfPatch]\nRun=1\n");
    kxtest::WriteFile(root / "patch7/data/later.txt", "later");
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch6", root / "server/patch/6.zip"));
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch7", root / "server/patch/7.zip"));
    Serve("revisions_v2.txt", "6.zip\n7.zip\n");
    auto r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "6");
    EXPECT_FALSE(kxtest::Exists(root / "install/6.zip"));
    EXPECT_FALSE(kxtest::Exists(root / "install/data/later.txt"));
    kxtest::WaitForFile(root / "install/release/started.txt");
    EXPECT_TRUE(kxtest::Exists(root / "install/release/started.txt"));
    // Consumed before the game started: the next start goes on updating.
    EXPECT_FALSE(kxtest::Exists(root / "install/release/patch/patch.ini"));
}

// A marker the revisions just applied did not write is a leftover: it hands
// nothing over, and the update goes on to the last revision.
TEST_F(LauncherRun, ALeftoverSelfPatchMarkerIsIgnored) {
    kxtest::WriteFile(root / "install/release/patch/patch.ini", "[SelfPatch]\nRun=1\n");
    kxtest::WriteFile(root / "patch6/data/six.txt", "six");
    kxtest::WriteFile(root / "patch7/data/seven.txt", "seven");
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch6", root / "server/patch/6.zip"));
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch7", root / "server/patch/7.zip"));
    Serve("revisions_v2.txt", "6.zip\n7.zip\n");
    auto r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "7");
    EXPECT_EQ(kxtest::ReadFile(root / "install/data/seven.txt"), "seven");
    EXPECT_NE(r.err.find("Complete\n"), std::string::npos) << r.err;
}

TEST_F(LauncherRun, ABadPatchIsDeletedAndReported) {
    Serve("revisions_v2.txt", "6.zip\n");
    Serve("6.zip", "this is not a zip archive");
    auto r = Start();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("6.zip (1352)\n")) << r.err;
    EXPECT_FALSE(kxtest::Exists(root / "install/6.zip"));
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "5");
}

// A player at a terminal presses Ctrl-C while the last patch arrives and
// answers "y" once the run is held before applying it: the run ends as a
// cancel, not as a complete update, and keeps the patch for the next start.
TEST_F(LauncherRun, CancelAtTheTerminalDuringTheLastDownload) {
    kxtest::TempDir files;
    kxtest::WriteFile(files / "revisions_v2.txt", "6.zip\n");
    kxtest::WriteFile(files / "prepare_revision_v2.txt", "");
    kxtest::WriteFile(files / "qar_file_list.txt", "9\n");
    const std::string patch = kxtest::RandomBytes(3000, 9);
    kxtest::WriteFile(files / "6.zip", patch);
    kxtest::FaultServer fault(files.Path(), files / "requests.log");
    // Every file's last bytes come a second late: the answer comes while the
    // run is held at the cancellation point inside the transfer.
    Configure(fault.Url() + "slow-end/");
    // When the answer comes, the launcher's main thread, which takes it, runs
    // below its run thread on one processor: if the answer woke the held run
    // before setting the stop flag, the run would go on at once and start
    // the apply.
    auto r = Start({"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py", "--hold-main",
                    "Downloading '6.zip'", "0.6", "CancelQuestion", "y", "2", "40"});
    if (r.out.find("--hold-main not possible") != std::string::npos)
        std::printf("the order of the answer and the held run is not forced here\n");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("6.zip CancelledDownload (1124)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Complete"), std::string::npos) << r.out;
    // What arrived stays for the next start to resume.
    EXPECT_EQ(patch.rfind(kxtest::ReadFile(root / "install/6.zip"), 0), 0u);
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "5");
}

// Ctrl-C during the rebuild of --optimize asks the rebuild's own cancel
// question (not the update's); a "y" stops the rebuild and the pack archive
// stays as it was.
TEST_F(LauncherRun, CancelAtTheTerminalDuringTheRebuild) {
    // Large enough that the rebuild is still running when the answer comes.
    for (int i = 0; i < 60; ++i)
        kxtest::WriteFile(root / ("pk/kx/f" + std::to_string(i) + ".bin"),
                          kxtest::RandomBytes(2000000, i));
    ASSERT_EQ(kxtest::Run({KX_TOOL_BINARY, "qar", "create", root / "install/kx/a.qar", root / "pk"})
                  .exitCode,
              0);
    const std::string before = kxtest::ReadFile(root / "install/kx/a.qar");
    auto r = Start({"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py", "Arranging",
                    "0", "CancelRebuildQuestion", "y", "0", "60"},
                   {"--optimize"});
    EXPECT_NE(r.out.find("CancelRebuildQuestion"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Optimizecancelled"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(kxtest::ReadFile(root / "install/kx/a.qar") == before);
}

// On a terminal the total moves with the bytes of a download, not only when
// a whole step ends.
TEST_F(LauncherRun, TheTotalAtTheTerminalCountsTheBytesOfTheDownload) {
    kxtest::WriteFile(root / "patch/data/big.bin", kxtest::RandomBytes(1500000, 7));
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch", root / "server/patch/6.zip"));
    Serve("revisions_v2.txt", "6.zip\n");
    server = std::make_unique<kxtest::NginxServer>(root / "server", root / "nginx-slow",
                                                   "limit_rate 300k;");
    Configure(server->Url() + "patch/");
    // Nothing is typed: the driver only gives the launcher its terminal.
    auto r = Start({"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py", "never shown",
                    "0", "never asked", "n", "0", "60"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The download is one of two steps (download, apply): its bytes take the
    // total from 0 to 50.
    std::set<int> during;
    for (size_t at = r.out.find("Downloading '6.zip' ["); at != std::string::npos;
         at = r.out.find("Downloading '6.zip' [", at + 1)) {
        const size_t total = r.out.find("total", at);
        if (total != std::string::npos)
            during.insert(std::atoi(r.out.c_str() + total + 5));
    }
    EXPECT_TRUE(std::any_of(during.begin(), during.end(), [](int p) { return p > 0 && p < 50; }))
        << r.out;
    EXPECT_TRUE(std::all_of(during.begin(), during.end(), [](int p) { return p <= 50; })) << r.out;
}

// A server that stops sending mid-download is said to be waited for, in
// place of a speed and a time left that no longer hold; the retry after the
// time-out is still a download.
TEST_F(LauncherRun, AStalledServerIsToldAtTheTerminal) {
    kxtest::WriteFile(root / "patch/data/big.bin", kxtest::RandomBytes(3000000, 8));
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch", root / "server/patch/6.zip"));
    Serve("revisions_v2.txt", "6.zip\n");
    server = std::make_unique<kxtest::NginxServer>(root / "server", root / "nginx-slow",
                                                   "limit_rate 100k;");
    Configure(server->Url() + "patch/");
    // A time-out longer than the silence the line waits for.
    auto env = kxtest::HeadlessLauncherEnv(root.Path());
    env["KESTRANE_HTTP_TIMEOUT_MS"] = "15000";
    auto run = std::async(std::launch::async, [&] {
        return kxtest::Run({"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py",
                            "never shown", "0", "never asked", "n", "0", "35",
                            root / "install/kestrane-updater"},
                           env, 60);
    });
    const auto downloading = [&] {
        std::error_code error;
        return std::filesystem::file_size(root / "install/6.zip", error) > 100000 && !error;
    };
    for (int i = 0; i < 600 && !downloading(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(downloading());
    std::optional<kxtest::StoppedServer> stopped(std::in_place, server->Pid());
    const auto r = run.get();
    stopped.reset();
    const size_t waiting = r.out.find("WaitingForServer");
    ASSERT_NE(waiting, std::string::npos) << r.out;
    // The line that says so carries no speed.
    const size_t line = r.out.rfind('\r', waiting);
    EXPECT_EQ(r.out.substr(line, waiting - line).find("/s"), std::string::npos) << r.out;
    // The time-out's retry goes on downloading, and says so: the part on the
    // disk is no file to check.
    EXPECT_NE(r.out.find("Downloading '6.zip'", waiting), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("CheckingFile", waiting), std::string::npos) << r.out;
}

// A Yes in the first seconds, before any list is in, ends as the cancel it
// is, not as a list that could not be downloaded.
TEST_F(LauncherRun, CancelAtTheTerminalBeforeTheListsAreIn) {
    auto env = kxtest::HeadlessLauncherEnv(root.Path());
    env["KESTRANE_START_PAUSE_MS"] = "3000";
    auto r =
        kxtest::Run({"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py", "Checking",
                     "0", "CancelQuestion", "y", "0", "40", root / "install/kestrane-updater"},
                    env, 60);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("CancelledUpdate (820)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No list"), std::string::npos) << r.out;
}

// A disk that refuses the bytes of a download is named in the message (here a
// file size limit stands in for a full disk: the same failed write).
TEST_F(LauncherRun, ADownloadTheDiskRefusesSaysWhy) {
    Serve("revisions_v2.txt", "6.zip\n");
    Serve("6.zip", kxtest::RandomBytes(3000000, 6));
    auto r = kxtest::Run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1000; exec \"$0\"",
                          root / "install/kestrane-updater"},
                         kxtest::HeadlessLauncherEnv(root.Path()), 60);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("6.zip FailedDownLoadFile\n\nFile too large: " + root.Path() +
                                "install/6.zip (1124)\n"))
        << r.err;
}

TEST_F(LauncherRun, DirectlyRunStartsTheGame) {
    Configure(server->Url() + "patch/", "1");
    kxtest::WriteFile(root / "install/release/kx.exe",
                      "#!/bin/sh\necho \"$*\" > started.tmp && mv started.tmp started.txt\n");
    chmod((root / "install/release/kx.exe").c_str(), 0755);
    auto r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    kxtest::WaitForFile(root / "install/release/started.txt");
    EXPECT_EQ(kxtest::ReadFile(root / "install/release/started.txt"),
              "-SERVICE -USEMULTIPLEQAR -USELOADINGIMG\n");
}

} // namespace
