// Crash safety: the headless launcher is killed (SIGKILL) at points spread
// over a multi-revision update with pack archive merges and the rebuild, then
// started again until it completes; the tree and every pack archive's live
// entries must equal those of an undisturbed run. KESTRANE_KILL_POINTS sets
// how many kill points (a few in CI; run it by hand with hundreds).
#include "PackUtil.h"
#include "Servers.h"
#include "TestUtil.h"
#include "source/PackArchive.h"
#include "source/PackFormat.h"
#include "source/nymPakZip.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void Shell(const std::string& command) {
    auto r = kxtest::Run({"/bin/sh", "-c", command}, {}, 120);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err;
}

// deltas/N.zip and deltas/N.txt for one file, made with zstd's --patch-from.
void MakeDeltas(const std::string& server, int revision, const std::string& old,
                const std::string& fresh, const std::string& name) {
    Shell("python3 " KX_SOURCE_DIR "/tests/servers/make_deltas.py " + server + " " +
          std::to_string(revision) + " " + old + " " + fresh + " " + name);
}

void Pack(const std::string& pack, const std::string& folder) {
    auto r = kxtest::Run({KX_TOOL_BINARY, "qar", "create", pack, folder});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Every file below the folder: bytes, or for pack archives the entries that count.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file())
            continue;
        const std::string rel = fs::relative(e.path(), folder).string();
        if (rel == "kestrane-updater")
            continue;
        if (rel.ends_with(".qar")) {
            // Entry order is not part of the result: a rebuild reverses it.
            out[rel] = kxtest::PackLiveText(e.path().string());
        } else {
            out[rel] = kxtest::ReadFile(e.path().string());
        }
    }
    return out;
}

class Crash : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string work = root.Path();
        // The installation before the update.
        const std::string base = work + "base/";
        kxtest::WriteFile(base + "data/a.txt", "a, revision 10");
        kxtest::WriteFile(base + "release/kx.exe", "game");
        kxtest::WriteFile(work + "p/xml/kx/items.xml", "<items v=10/>");
        kxtest::WriteFile(work + "p/xml/kx/old.xml", "<old/>");
        Pack(base + "kx/xml.qar", work + "p/xml");
        kxtest::WriteFile(work + "p/dict/kx/words.txt", kxtest::RandomBytes(300000, 1));
        Pack(base + "kx/dictionary.qar", work + "p/dict");
        kxtest::WriteFile(base + "updater.revision.txt", "10");
        // A large file that revision 11 changes in a few places, carried by a delta.
        std::string large = kxtest::RandomBytes(kLargeSize, 20);
        kxtest::WriteFile(base + "data/large.bin", large);
        large.replace(kLargeSize / 3, 5000, kxtest::RandomBytes(5000, 21));
        large.replace(2 * kLargeSize / 3, 5000, kxtest::RandomBytes(5000, 22));
        kxtest::WriteFile(work + "r11/data/large.bin", large);

        // Revision 11: plain files.
        kxtest::WriteFile(work + "r11/data/a.txt", "a, revision 11");
        kxtest::WriteFile(work + "r11/data/new.bin", kxtest::RandomBytes(200000, 2));
        kxtest::WriteFile(work + "r11/Release/readme.txt", "read me");
        // Revision 13: under a folder named after it, split into volumes.
        kxtest::WriteFile(work + "r13/13/data/big.bin", kxtest::RandomBytes(300000, 3));
        kxtest::WriteFile(work + "r13/13/DATA/A.TXT", "a, revision 13");
        // Revision 15: pack archive deltas and a new pack archive.
        kxtest::WriteFile(work + "p/xml15/kx/items.xml", "<items v=15/>");
        kxtest::WriteFile(work + "p/xml15/kx/new.xml", "<new/>");
        Pack(work + "r15/kx/xml.qar", work + "p/xml15");
        kxtest::WriteFile(work + "p/dict15/kx/more.txt", kxtest::RandomBytes(100000, 4));
        Pack(work + "r15/KX/Dictionary.QAR", work + "p/dict15");
        kxtest::WriteFile(work + "p/new15/kx/fresh.txt", "fresh");
        Pack(work + "r15/kx/new.qar", work + "p/new15");

        const std::string server = work + "server/";
        fs::create_directories(server + "QAR_FOLDER");
        Shell("cd " + work + "r11 && zip -qr " + server + "11.zip .");
        MakeDeltas(server, 11, base, work + "r11/", "data/large.bin");
        Shell("cd " + work + "r13 && zip -qr -s 100k " + server + "13.zip .");
        Shell("cd " + work + "r15 && zip -qr " + server + "15.zip .");
        kxtest::WriteFile(server + "17.zip", kxtest::RandomBytes(50000, 5));
        int volumes = 0;
        while (fs::exists(server + "13.z0" + std::to_string(volumes + 1)))
            ++volumes;
        ASSERT_GE(volumes, 2);
        ASSERT_LT(volumes, 10);
        kxtest::WriteFile(server + "revisions_v2.txt",
                          "11.zip\n13.z01_0" + std::to_string(volumes) + "\n13.zip\n15.zip\n");
        kxtest::WriteFile(server + "prepare_revision_v2.txt", "17.zip\n");
        kxtest::WriteFile(server + "QAR_FOLDER/qar_file_list.txt", "15\n");
        nginx = std::make_unique<kxtest::NginxServer>(server, work + "nginx");
        config = kxtest::ConfigXml({{"Revisions", nginx->Url()}});
    }

    void Lay(const std::string& install) {
        fs::remove_all(install);
        fs::copy(root / "base", install, fs::copy_options::recursive);
        fs::copy_file(KX_UPDATER_BINARY, install + "kestrane-updater");
        kxtest::WriteFile(install + "updater.config.xml", config);
    }

    pid_t Launch(const std::string& install) {
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
            setenv("KESTRANE_START_PAUSE_MS", "0", 1);
            setenv("KESTRANE_HTTP_TIMEOUT_MS", "3000", 1);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            execl((install + "kestrane-updater").c_str(), "kestrane-updater", "--optimize",
                  nullptr);
            _exit(127);
        }
        return pid;
    }

    // Runs to the end; the exit status.
    int Complete(const std::string& install) {
        int status = 0;
        waitpid(Launch(install), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Launches, waits for a condition (at most a minute), then kills; the
    // next run must complete. False when the condition never came.
    bool KillWhen(const std::string& install, const std::function<bool()>& condition) {
        const pid_t pid = Launch(install);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool met = false;
        while (!(met = condition()) && std::chrono::steady_clock::now() < limit &&
               waitpid(pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return met;
    }

    static constexpr size_t kLargeSize = 16 << 20;
    kxtest::TempDir root;
    std::unique_ptr<kxtest::NginxServer> nginx;
    std::string config;
};

TEST_F(Crash, KilledAnywhereTheUpdateStillEndsRight) {
    fs::create_directories(root / "run");
    const std::string clean = root / "clean/";
    Lay(clean);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Complete(clean), 0);
    const double duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto expected = Snapshot(clean);
    // What the update brings, checked once on the undisturbed run.
    ASSERT_EQ(kxtest::ReadFile(clean + "updater.revision.txt"), "15");
    for (const char* gone : {"11.zip", "13.z01", "13.zip", "15.zip"})
        EXPECT_EQ(expected.count(gone), 0u) << gone;
    EXPECT_EQ(expected.at("17.zip").size(), 50000u); // fetched ahead, kept
    EXPECT_EQ(expected.at("data/a.txt"), "a, revision 13");
    EXPECT_EQ(expected.at("data/big.bin"), kxtest::RandomBytes(300000, 3));
    EXPECT_EQ(expected.at("release/readme.txt"), "read me");
    EXPECT_EQ(expected.at("kx/xml.qar"),
              "kx\\items.xml=<items v=15/>;kx\\new.xml=<new/>;kx\\old.xml=<old/>;");
    EXPECT_EQ(expected.at("kx/new.qar"), "kx\\fresh.txt=fresh;");
    // The large file came by its delta: 11.zip only by ranges.
    EXPECT_EQ(kxtest::ReadFile(root / "nginx/access.log").find("GET /11.zip HTTP/1.1\" 200"),
              std::string::npos);
    EXPECT_EQ(expected.at("kx/dictionary.qar").size(),
              std::string("kx\\more.txt=;kx\\words.txt=;").size() + 400000);

    const char* setting = std::getenv("KESTRANE_KILL_POINTS");
    const int points = setting ? std::atoi(setting) : 6;
    std::mt19937 rng(12345);
    int passed = 0;
    const std::string install = root / "install/";
    for (int k = 0; k < points; ++k) {
        Lay(install);
        // Kill points spread over the whole run, with a little jitter.
        const double at =
            duration * (k + std::uniform_real_distribution<double>(0.1, 0.9)(rng)) / points;
        pid_t pid = Launch(install);
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        int status = -1;
        for (int attempt = 0; attempt < 3 && status != 0; ++attempt)
            status = Complete(install);
        EXPECT_EQ(status, 0) << "kill point " << k << " at " << at << " s";
        const auto got = Snapshot(install);
        if (got == expected) {
            ++passed;
        } else {
            for (const auto& [name, content] : expected)
                if (!got.count(name) || got.at(name) != content)
                    ADD_FAILURE() << "kill point " << k << " at " << at << " s: " << name
                                  << " differs";
            for (const auto& [name, content] : got)
                if (!expected.count(name))
                    ADD_FAILURE() << "kill point " << k << " at " << at << " s: " << name
                                  << " is left over";
        }
    }
    std::printf("%d of %d kill points passed (run of %.2f s)\n", passed, points, duration);
    EXPECT_EQ(passed, points);
}

// Kill points of the rebuild of a large file from its delta: while its
// staging copy is being written, and the moment it has been renamed over the
// file, before the revision is recorded.
TEST_F(Crash, KilledWhileALargeFileIsRebuiltFromItsDelta) {
    fs::create_directories(root / "run");
    const std::string clean = root / "clean/";
    Lay(clean);
    ASSERT_EQ(Complete(clean), 0);
    const auto expected = Snapshot(clean);
    const std::string install = root / "install/";
    const std::string staging = install + "data/large.bin.copying";
    const std::string revision = install + "updater.revision.txt";
    const std::function<bool()> points[] = {
        [&] { return fs::exists(staging); },
        [&, seen = false]() mutable {
            seen = seen || fs::exists(staging);
            return seen && !fs::exists(staging);
        },
    };
    int k = 0;
    for (const auto& condition : points) {
        Lay(install);
        ASSERT_TRUE(KillWhen(install, condition)) << "kill point " << k;
        if (k == 0) { // the staging copy stood: the revision cannot be recorded yet
            EXPECT_EQ(kxtest::ReadFile(revision), "10");
        }
        int status = -1;
        for (int attempt = 0; attempt < 3 && status != 0; ++attempt)
            status = Complete(install);
        EXPECT_EQ(status, 0) << "kill point " << k;
        EXPECT_TRUE(Snapshot(install) == expected) << "kill point " << k;
        ++k;
    }
}

} // namespace
