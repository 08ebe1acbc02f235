// The launcher binary in a temporary installation folder, as a player starts it.
#include "TestUtil.h"
#include "platform/NamedLock.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "install");
        std::filesystem::create_directories(root / "run");
        std::filesystem::copy_file(KX_UPDATER_BINARY, Launcher_());
        // Locks taken by this test process must be the ones the launcher sees.
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    std::string Launcher_() const { return root / "install/kestrane-updater"; }
    std::string Install(const std::string& name) const { return root / ("install/" + name); }

    kxtest::RunResult Start(std::vector<std::string> args = {}, const std::string& display = "") {
        args.insert(args.begin(), Launcher_());
        return kxtest::Run(args,
                           {{"XDG_RUNTIME_DIR", root / "run"},
                            {"XDG_CONFIG_HOME", root / "cfg"},
                            {"HOME", root / "home"},
                            {"DISPLAY", display},
                            {"WAYLAND_DISPLAY", ""}},
                           30, "/");
    }

    kxtest::TempDir root;
};

TEST_F(Launcher, WithoutConfigurationAsksForReinstall) {
    auto r = Start();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "There is not a updater.config.xml. Reinstall Kestrane! (101)\n");
}

TEST_F(Launcher, IncompleteConfigurationNamesTheMissingKey) {
    kxtest::WriteFile(
        Install("updater.config.xml"),
        kxtest::ConfigXml({{"Checking", "-"}, {"UpdaterConfigXMLError", "Config is broken"}}));
    auto r = Start();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Config is broken (201)\n");
}

TEST_F(Launcher, StartsUpFromAnyWorkingFolderAndWritesItsState) {
    kxtest::WriteFile(Install("updater.config.xml"), kxtest::ConfigXml());
    kxtest::WriteFile(Install("flash.ocx"), "old");
    // Saves a killed launcher left behind go; a name that merely looks alike stays.
    const std::string leftovers[] = {Install(".updater.option.xml.Ab12Cd.saving"),
                                     Install(".updater.revision.txt.zZ9yY8.saving"),
                                     root / "cfg/kestrane/.registry.ini.QwErTy.saving"};
    for (const std::string& leftover : leftovers)
        kxtest::WriteFile(leftover, "half");
    kxtest::WriteFile(Install(".updater.option.xml.notes.saving"), "kept");
    // Start-up completes; the run then finds no server at the configured address.
    auto r = Start();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("revisions_v2.txt (820)\n")) << r.err;
    EXPECT_FALSE(kxtest::Exists(Install("flash.ocx")));
    for (const std::string& leftover : leftovers)
        EXPECT_FALSE(kxtest::Exists(leftover)) << leftover;
    EXPECT_TRUE(kxtest::Exists(Install(".updater.option.xml.notes.saving")));
    EXPECT_EQ(kxtest::ReadFile(Install("updater.option.xml")),
              "\r\r\n<Option DirectlyRun=\"0\" WindowMode=\"0\" />");
    EXPECT_EQ(kxtest::ReadFile(root / "cfg/kestrane/registry.ini"),
              "[Software\\Kestrane]\npath=" + root.Path() + "install/kx.exe\n");
}

TEST_F(Launcher, SteamSwitchAndTestServerChooseTheKey) {
    struct Case {
        std::vector<std::string> args;
        const char* testServer;
        const char* key;
        const char* display = "";
    };
    const Case cases[] = {
        {{"-STEAM"}, "True", "Software\\Kestrane Test\\Steam"},
        {{"-steam"}, "true", "Software\\Kestrane\\Steam"},
        // GTK's own options are taken out before the switch is looked for,
        // also when no display answers and the terminal takes over.
        {{"--class=kx", "-steam"}, "", "Software\\Kestrane\\Steam", ":97"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root / "cfg");
        kxtest::WriteFile(Install("updater.config.xml"),
                          kxtest::ConfigXml({{"IsTestServer", c.testServer}}));
        auto r = Start(c.args, c.display);
        EXPECT_TRUE(r.err.ends_with("(820)\n")) << r.err;
        EXPECT_EQ(kxtest::ReadFile(root / "cfg/kestrane/registry.ini"),
                  "[" + std::string(c.key) + "]\npath=" + root.Path() + "install/kx.exe\n")
            << c.args[0];
    }
}

TEST_F(Launcher, RefusesToRunBesideItselfOrTheGame) {
    kxtest::WriteFile(Install("updater.config.xml"), kxtest::ConfigXml());
    {
        // A second copy while the first holds its guard does nothing; at the
        // terminal it says so and fails, whatever it was asked to do.
        nym::CNamedLock first;
        ASSERT_EQ(first.Create("kestraneupdater"), nym::CNamedLock::ok);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"--optimize"}, {"--verify"}}) {
            auto r = Start(args);
            EXPECT_EQ(r.exitCode, 1) << (args.empty() ? "" : args[0]);
            EXPECT_EQ(r.err, "DuplicatedRunImpossible\n");
            EXPECT_FALSE(kxtest::Exists(Install("updater.option.xml")));
        }
    }
    {
        // The stand-in game holds the lock a running game holds.
        const pid_t game = fork();
        if (game == 0) {
            setenv("KESTRANE_GAME_SECONDS", "30", 1);
            execl(KX_GAME_BINARY, "kx.exe", nullptr);
            _exit(127);
        }
        nym::CNamedLock probe;
        for (int i = 0; i < 250 && probe.Open("kestrane") != nym::CNamedLock::ok; ++i)
            usleep(20000);
        auto r = Start();
        kill(game, SIGKILL);
        waitpid(game, nullptr, 0);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "OpenWithoutClient\n");
    }
    {
        nym::CNamedLock second;
        ASSERT_EQ(second.Create("kxUpdater$%&%%^@&^*($#"), nym::CNamedLock::ok);
        auto r = Start();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "DuplicatedRunImpossible (439)\n");
    }
}

TEST_F(Launcher, BlockedProgramInAnyCaseEndsTheLauncher) {
    kxtest::WriteFile(Install("updater.config.xml"),
                      kxtest::ConfigXml({{"Block_msnshell", "BLOCKED.EXE"},
                                         {"Notice_msnshell", "Close the blocked program"}}));
    std::filesystem::copy_file("/bin/sleep", root / "blocked.exe");
    pid_t pid = fork();
    if (pid == 0) {
        execl((root / "blocked.exe").c_str(), "blocked.exe", "30", nullptr);
        _exit(127);
    }
    auto r = Start();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Close the blocked program\n");
}

TEST_F(Launcher, BadOptionFileIsFatal) {
    kxtest::WriteFile(Install("updater.config.xml"),
                      kxtest::ConfigXml({{"UpdaterOptionXMLError", "Options are broken"}}));
    kxtest::WriteFile(Install("updater.option.xml"), "<Option DirectlyRun=\"1\"/>");
    auto r = Start();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Options are broken (44)\n");
}

TEST_F(Launcher, HelpAndVersion) {
    auto v = Start({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, "kestrane-updater 327812\n");
    auto h = Start({"--help"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_NE(h.out.find("-steam"), std::string::npos);
    // Anywhere on the line, beside work or nonsense, they print and do nothing else.
    kxtest::WriteFile(Install("updater.config.xml"), kxtest::ConfigXml());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--verify", "--help"}, {"--bogus", "--help"}, {"--version", "--verify"}}) {
        auto r = Start(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        EXPECT_EQ(r.out, args[0] == "--version" ? v.out : h.out) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    EXPECT_FALSE(kxtest::Exists(Install("updater.option.xml")));
}

// At the terminal a line the launcher does not understand does nothing at all:
// the usage on standard error, status 1, no update, no state written.
TEST_F(Launcher, UnknownOptionsAndNonsenseCombinationsPrintTheUsage) {
    kxtest::WriteFile(Install("updater.config.xml"), kxtest::ConfigXml());
    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-h"}, "unknown option '-h'"},
        {{"--VERIFY"}, "unknown option '--VERIFY'"},
        {{"--verify=all"}, "unknown option '--verify=all'"},
        // -steam counts only whole and alone (the key would silently be the other one).
        {{"-steam", "-x"}, "unknown option '-x'"},
        {{" -steam"}, "unknown option ' -steam'"},
        {{"-steam", "-STEAM"}, "'-STEAM' is given twice"},
        {{"--optimize", "--repair"}, "--optimize, --verify and --repair cannot be combined"},
        {{"--verify", "--optimize"}, "--optimize, --verify and --repair cannot be combined"},
        {{"--verify", "--repair"}, "--optimize, --verify and --repair cannot be combined"},
        // GTK's options are not the launcher's when no display answers.
        {{"--class=kx", "-steam"}, "unknown option '--class=kx'"},
    };
    const std::string usage = Start({"--help"}).out;
    for (const Case& c : cases) {
        auto r = Start(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.why;
        EXPECT_EQ(r.err, "kestrane-updater: " + std::string(c.why) + "\n\n" + usage);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(kxtest::Exists(Install("updater.option.xml"))) << c.why;
        EXPECT_FALSE(kxtest::Exists(root / "cfg/kestrane/registry.ini")) << c.why;
    }
}

} // namespace
