// The download cap of the launcher and the tool, timed by nginx's own log:
// never by a clock inside the program under test.
#include "Servers.h"
#include "TestUtil.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace {

constexpr uint64_t kMiB = 1048576;

// A request as nginx's "timed" log format has it.
struct Logged {
    double seconds = 0;
    int status = 0;
    uint64_t bytes = 0;
};

// The last request for path in the log (a list, a patch).
std::optional<Logged> LoggedRequest(const std::string& log, const std::string& path) {
    std::istringstream lines(kxtest::ReadFile(log));
    std::optional<Logged> found;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"GET " + path + " ") == std::string::npos)
            continue;
        Logged logged;
        double end = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "%lf %lf %d %llu", &end, &logged.seconds, &logged.status,
                        &bytes) == 4) {
            logged.bytes = bytes;
            found = logged;
        }
    }
    return found;
}

// Held to the cap: the bytes took their time at the rate, within a tenth
// below (the socket buffers the last bytes ahead of the reader) and a fifth
// above (a loaded machine).
void ExpectHeldTo(const std::optional<Logged>& logged, uint64_t rate, const std::string& what) {
    ASSERT_TRUE(logged) << what;
    const double expected = static_cast<double>(logged->bytes) / static_cast<double>(rate);
    std::printf("%s: %.3f s for %llu bytes, %.3f s at the cap\n", what.c_str(), logged->seconds,
                static_cast<unsigned long long>(logged->bytes), expected);
    EXPECT_GE(logged->seconds, expected * 0.9) << what << ": " << logged->bytes << " bytes";
    EXPECT_LE(logged->seconds, expected * 1.2) << what << ": " << logged->bytes << " bytes";
}

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "install/release");
        std::filesystem::create_directories(root / "run"); // the test's own lock folder
        std::filesystem::copy_file(KX_UPDATER_BINARY, root / "install/kestrane-updater");
        Serve("prepare_revision_v2.txt", "");
        Serve("QAR_FOLDER/qar_file_list.txt", "9\n");
        // Served also on a port with a small send buffer: nginx logs a
        // request done once its last bytes are in the buffer, which would
        // otherwise hold seconds' worth at the cap.
        const int port = kxtest::FreePort();
        server = std::make_unique<kxtest::NginxServer>(
            root / "server", root / "nginx",
            "access_log " + Log() + " timed;\n    listen 127.0.0.1:" + std::to_string(port) +
                " sndbuf=64k;");
        url = "http://127.0.0.1:" + std::to_string(port) + "/";
        kxtest::WriteFile(root / "install/updater.revision.txt", "5");
        Configure("-", "");
    }
    std::string Log() { return root / "nginx/timed.log"; }
    void Serve(const std::string& name, const std::string& content) {
        kxtest::WriteFile(root / ("server/patch/" + name), content);
    }
    // The publisher's default ("-": none) and the player's option file
    // attribute (empty: none).
    void Configure(const std::string& publisher, const std::string& player) {
        kxtest::WriteFile(root / "install/updater.config.xml",
                          kxtest::ConfigXml({{"Revisions", url + "patch/"},
                                             {"DownloadRateLimit", publisher},
                                             {"RateLimitNotARate", "-"}})); // its English text
        kxtest::WriteFile(root / "install/updater.option.xml",
                          "<Option DirectlyRun=\"0\" WindowMode=\"0\"" +
                              (player.empty() ? "" : " DownloadRateLimit=\"" + player + "\"") +
                              "/>");
    }
    // Patches 6 up to last, each a zip of one file of incompressible bytes.
    void Publish(int last, size_t bytes) {
        std::string list;
        for (int revision = 6; revision <= last; ++revision) {
            const std::string name = std::to_string(revision) + ".zip";
            const std::string folder = root / ("patch" + std::to_string(revision));
            if (!kxtest::Exists(root / ("server/patch/" + name))) {
                kxtest::WriteFile(folder + "/data/big.bin", kxtest::RandomBytes(bytes, revision));
                ASSERT_TRUE(kxtest::ZipFolder(folder, root / ("server/patch/" + name)));
            }
            list += name + "\n";
        }
        Serve("revisions_v2.txt", list);
    }
    kxtest::RunResult Start(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv = {root / "install/kestrane-updater"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return kxtest::Run(argv, kxtest::HeadlessLauncherEnv(root.Path()), 90);
    }
    kxtest::TempDir root;
    std::unique_ptr<kxtest::NginxServer> server;
    std::string url;
};

// A cap given with --save holds this run, at the terminal beside the speed,
// and the next start without it.
TEST_F(RateLimit, ASavedLimitHoldsThisRunAndTheNext) {
    Publish(6, 20 * kMiB);
    // On a terminal wide enough for the speed and the cap.
    auto r = kxtest::Run({"/usr/bin/python3", KX_SOURCE_DIR "/tests/servers/ptyanswer.py",
                          "never shown", "0", "never asked", "n", "0", "90", "/bin/sh", "-c",
                          "stty cols 160 && exec \"$0\" \"$@\"", root / "install/kestrane-updater",
                          "--limit-rate", "2M", "--save"},
                         kxtest::HeadlessLauncherEnv(root.Path()), 120);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ExpectHeldTo(LoggedRequest(Log(), "/patch/6.zip"), 2 * kMiB, "--limit-rate 2M --save");
    EXPECT_NE(r.out.find("MB/s (limit 2.0 MB/s)"), std::string::npos) << r.out;
    EXPECT_NE(
        kxtest::ReadFile(root / "install/updater.option.xml").find("DownloadRateLimit=\"2097152\""),
        std::string::npos);

    Publish(7, 20 * kMiB);
    r = Start();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.revision.txt"), "7");
    ExpectHeldTo(LoggedRequest(Log(), "/patch/7.zip"), 2 * kMiB, "the next start");
}

// Without --save the cap is this run's only, and the saved one stays.
TEST_F(RateLimit, ALimitWithoutSaveIsNotKept) {
    Publish(6, 4 * kMiB);
    Configure("-", "0");
    const std::string before = kxtest::ReadFile(root / "install/updater.option.xml");
    auto r = Start({"--limit-rate", "1M"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectHeldTo(LoggedRequest(Log(), "/patch/6.zip"), kMiB, "--limit-rate 1M");
    EXPECT_EQ(kxtest::ReadFile(root / "install/updater.option.xml"), before);
}

// Where a start without --limit-rate takes its cap from: the player's saved
// choice wins over the publisher's default, and a saved 0 lifts it.
TEST_F(RateLimit, TheNextStartTakesTheSavedOrThePublishersLimit) {
    struct Case {
        const char* what;
        std::string publisher, player;
        uint64_t rate; // 0: not capped
        bool told;     // the publisher's value is not a rate, and the run says so
    };
    const Case cases[] = {
        {"publisher's default", "2M", "", 2 * kMiB, false},
        {"publisher's default in lower case", "2m", "", 2 * kMiB, false},
        {"saved over the publisher's", "64M", "2097152", 2 * kMiB, false},
        {"saved 0 over the publisher's", "2M", "0", 0, false},
        {"publisher's default not a rate", "2MB", "", 0, true},
        // The player's own cap decides: nothing to tell of the publisher's.
        {"saved over a publisher's value not a rate", "2MB", "2097152", 2 * kMiB, false},
    };
    int revision = 5;
    for (const Case& c : cases) {
        Configure(c.publisher, c.player);
        Publish(++revision, 20 * kMiB);
        auto r = Start();
        ASSERT_EQ(r.exitCode, 0) << c.what << "\n" << r.err;
        const std::string told = "(DownloadRateLimit) in updater.config.xml is not a rate";
        const size_t first = r.out.find(told);
        EXPECT_EQ(first != std::string::npos, c.told) << c.what << "\n" << r.out;
        if (first != std::string::npos) {
            EXPECT_EQ(r.out.find(told, first + 1), std::string::npos) << r.out;
        }
        const auto logged = LoggedRequest(Log(), "/patch/" + std::to_string(revision) + ".zip");
        if (c.rate != 0) {
            ExpectHeldTo(logged, c.rate, c.what);
        } else {
            ASSERT_TRUE(logged) << c.what;
            EXPECT_LT(logged->seconds, 5.0) << c.what;
        }
    }
}

// A download resumed from a partial file is held to the cap as well.
TEST_F(RateLimit, AResumedDownloadIsHeldToo) {
    Publish(6, 20 * kMiB);
    const std::string patch = kxtest::ReadFile(root / "server/patch/6.zip");
    kxtest::WriteFile(root / "install/6.zip", patch.substr(0, 4 * kMiB));
    auto r = Start({"--limit-rate", "2M"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto logged = LoggedRequest(Log(), "/patch/6.zip");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->status, 206);
    EXPECT_EQ(logged->bytes, patch.size() - 4 * kMiB);
    ExpectHeldTo(logged, 2 * kMiB, "resumed");
}

// The tool's fetch takes the same cap.
TEST_F(RateLimit, TheToolsFetchIsHeldToo) {
    Publish(6, 20 * kMiB);
    auto r = kxtest::Run(
        {KX_TOOL_BINARY, "fetch", url + "patch/6.zip", root / "fetched.zip", "--limit-rate", "4M"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectHeldTo(LoggedRequest(Log(), "/patch/6.zip"), 4 * kMiB, "fetch --limit-rate 4M");
}

// A rate the launcher cannot read ends it before anything is done, as any
// other bad option does; the tool refuses it too.
TEST_F(RateLimit, BadRatesAreRefused) {
    const std::vector<std::vector<std::string>> lines = {
        {"--limit-rate", "2X"},
        {"--limit-rate", "500KB"},
        {"--limit-rate", "1.5M"},
        {"--limit-rate", "-1"},
        {"--limit-rate", ""},
        {"--limit-rate", "100"},
        {"--limit-rate", "2M", "--limit-rate", "1M"},
        {"--limit-rate"},
        {"--save"},
        {"--limit-rate", "2M", "--save", "--save"},
    };
    const std::string options = kxtest::ReadFile(root / "install/updater.option.xml");
    for (const auto& line : lines) {
        std::string shown;
        for (const std::string& argument : line)
            shown += argument + " ";
        auto r = Start(line);
        EXPECT_EQ(r.exitCode, 1) << shown;
        EXPECT_NE(r.err.find("kestrane-updater: "), std::string::npos) << shown << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown << r.err;
        EXPECT_EQ(kxtest::ReadFile(root / "install/updater.option.xml"), options) << shown;
    }
    EXPECT_FALSE(LoggedRequest(Log(), "/patch/revisions_v2.txt"));
    for (const char* rate : {"2X", "500KB", "100"}) {
        auto r = kxtest::Run({KX_TOOL_BINARY, "fetch", url + "patch/revisions_v2.txt",
                              root / "fetched.txt", "--limit-rate", rate});
        EXPECT_EQ(r.exitCode, 1) << rate;
        EXPECT_NE(r.err.find("not a rate"), std::string::npos) << rate << r.err;
    }
}

} // namespace
