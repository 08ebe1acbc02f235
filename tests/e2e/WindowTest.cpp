// The window under Xvfb: a real display of its own, the launcher in a
// temporary installation with the default skin and a notice page served on
// 127.0.0.1, driven with xdotool and read back from screenshots.
#include "Servers.h"
#include "TestUtil.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Rgb {
    int r, g, b;
};

class Xvfb {
public:
    Xvfb() {
        // Xvfb picks a free display itself and writes its number when it is
        // ready: two tests starting at once never share one.
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string fd = std::to_string(ready[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        char c;
        pollfd p{ready[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(ready[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~Xvfb() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.Display().empty()) << "no Xvfb";
        kxtest::WriteFile(root / "server/revisions_v2.txt", "");
        kxtest::WriteFile(root / "server/prepare_revision_v2.txt", "");
        kxtest::WriteFile(root / "server/QAR_FOLDER/qar_file_list.txt", "0\n");
        kxtest::WriteFile(
            root / "server/notice.html",
            "<html><body style=\"margin:0;background:#ff0000;height:2000px\"></body></html>");
        server = std::make_unique<kxtest::NginxServer>(root / "server", root / "nginx");
        fs::create_directories(root / "install/release");
        fs::create_directories(root / "run");
        fs::copy_file(KX_UPDATER_BINARY, root / "install/kestrane-updater");
        auto skin = kxtest::Run({"/usr/bin/python3", KX_SOURCE_DIR "/dist/skin/make-skin.py",
                                 root / "install/release/res"});
        ASSERT_EQ(skin.exitCode, 0) << skin.err;
        kxtest::WriteFile(root / "install/updater.revision.txt", "0");
        kxtest::WriteFile(root / "install/updater.option.xml",
                          "<Option DirectlyRun=\"0\" WindowMode=\"0\"/>");
        Configure(server->Url() + "notice.html");
    }
    void TearDown() override {
        if (launcher > 0) {
            kill(launcher, SIGKILL);
            waitpid(launcher, nullptr, 0);
        }
    }
    void Configure(const std::string& notice) {
        kxtest::WriteFile(root / "install/updater.config.xml",
                          kxtest::ConfigXml({{"Revisions", server->Url()}, {"Notice", notice}}));
    }
    void Launch(const std::string& pause) {
        launcher = fork();
        if (launcher == 0) {
            int err = open((root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            setenv("DISPLAY", x.Display().c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
            setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
            setenv("KESTRANE_START_PAUSE_MS", pause.c_str(), 1);
            execl((root / "install/kestrane-updater").c_str(), "kestrane-updater", nullptr);
            _exit(127);
        }
    }
    kxtest::RunResult Tool(std::vector<std::string> args) {
        return kxtest::Run(args, {{"DISPLAY", x.Display()}}, 20);
    }
    // The window's position on the screen (it is found by its caption).
    bool FindWindow() {
        auto id = Tool({"/usr/bin/xdotool", "search", "--sync", "--name", "^Kestrane$"});
        if (id.exitCode != 0)
            return false;
        window = id.out.substr(0, id.out.find('\n'));
        auto geometry = Tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
        originX = std::atoi(geometry.out.substr(geometry.out.find("X=") + 2).c_str());
        originY = std::atoi(geometry.out.substr(geometry.out.find("Y=") + 2).c_str());
        return true;
    }
    // The colour of a pixel of the window (window coordinates) on a fresh screenshot.
    Rgb Pixel(int x, int y) {
        const std::string shot = root / "shot.png";
        Tool({"/usr/bin/import", "-window", "root", shot});
        auto r =
            kxtest::Run({"/usr/bin/convert", shot, "-crop",
                         "1x1+" + std::to_string(originX + x) + "+" + std::to_string(originY + y),
                         "-depth", "8", "txt:-"});
        // "0,0: (255,0,0)  #FF0000  red": the first parenthesis holds the values.
        Rgb c{-1, -1, -1};
        const size_t at = r.out.find(": (");
        if (at != std::string::npos)
            std::sscanf(r.out.c_str() + at, ": (%d,%d,%d", &c.r, &c.g, &c.b);
        return c;
    }
    void Click(int x, int y) {
        Tool({"/usr/bin/xdotool", "mousemove", std::to_string(originX + x),
              std::to_string(originY + y), "click", "1"});
    }
    bool Alive() { return waitpid(launcher, nullptr, WNOHANG) == 0; }
    int WaitExit(int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (waitpid(launcher, &status, WNOHANG) == launcher) {
                launcher = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -2;
    }

    Xvfb x;
    kxtest::TempDir root;
    std::unique_ptr<kxtest::NginxServer> server;
    pid_t launcher = -1;
    std::string window;
    int originX = 0, originY = 0;
};

// Control centres in window pixels (the dialog layout at 1.5 pixels per unit).
constexpr int kBarX = 100, kTotalBarY = 395, kCurrentBarY = 425;
constexpr int kDirectlyRunX = 128, kDirectlyRunY = 448;
constexpr int kCloseX = 493, kCloseY = 449;
constexpr int kNoticeX = 350, kNoticeY = 200;

bool Near(const Rgb& c, int r, int g, int b) {
    return std::abs(c.r - r) < 30 && std::abs(c.g - g) < 30 && std::abs(c.b - b) < 30;
}

TEST_F(Window, BarsNoticeCheckBoxKeysAndClose) {
    Launch("4000"); // the run holds still at first: both bars at 0 %
    ASSERT_TRUE(FindWindow());
    // The notice page, once loaded, fills its frame.
    bool red = false;
    for (int i = 0; i < 40 && !red; ++i) {
        red = Near(Pixel(kNoticeX, kNoticeY), 255, 0, 0);
        if (!red)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const Rgb notice = Pixel(kNoticeX, kNoticeY);
    EXPECT_TRUE(red) << window << " at " << originX << "," << originY << ": " << notice.r << ","
                     << notice.g << "," << notice.b;
    EXPECT_TRUE(Near(Pixel(kBarX, kTotalBarY), 20, 22, 16)); // bar background only
    EXPECT_TRUE(Near(Pixel(kBarX, kCurrentBarY), 20, 22, 16));

    // A check box click saves the options at once.
    Click(kDirectlyRunX, kDirectlyRunY);
    bool saved = false;
    for (int i = 0; i < 40 && !saved; ++i) {
        saved = kxtest::ReadFile(root / "install/updater.option.xml").find("DirectlyRun=\"1\"") !=
                std::string::npos;
        if (!saved)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(saved);
    Click(kDirectlyRunX, kDirectlyRunY); // and back, before the run completes
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(kxtest::ReadFile(root / "install/updater.option.xml").find("DirectlyRun=\"0\""),
              std::string::npos);

    // The run completes: both bars full.
    bool full = false;
    for (int i = 0; i < 60 && !full; ++i) {
        full = !Near(Pixel(kBarX, kTotalBarY), 20, 22, 16) &&
               !Near(Pixel(kBarX, kCurrentBarY), 20, 22, 16);
        if (!full)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(full);

    // Enter and Escape change nothing; the close button ends the launcher.
    Tool({"/usr/bin/xdotool", "key", "--window", window, "Return", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Alive());
    Click(kCloseX, kCloseY);
    EXPECT_EQ(WaitExit(10), 0);
}

TEST_F(Window, NoNoticeShowsTheBackground) {
    Configure("None");
    Launch("0");
    ASSERT_TRUE(FindWindow());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Rgb c = Pixel(kNoticeX, kNoticeY);
    EXPECT_FALSE(Near(c, 255, 0, 0));
    EXPECT_TRUE(c.r < 90 && c.g < 90 && c.b < 90)
        << c.r << "," << c.g << "," << c.b; // the dark skin
}

TEST_F(Window, AMissingSkinFileIsReportedInABox) {
    fs::remove(root / "install/release/res/close_button.bmp");
    Configure("None");
    Launch("0");
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = kxtest::ReadFile(root / "stderr.txt")
                    .find("release\\res\\close_button.bmp is missing (366)") != std::string::npos;
        if (!shown)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(shown) << kxtest::ReadFile(root / "stderr.txt");
    // The box is a real dialog (the largest window of that name; GTK adds a
    // small leader window): its OK button, bottom right, ends the launcher.
    // The click is repeated until the box has been laid out and takes it.
    int status = -2;
    for (int attempt = 0; attempt < 20 && status == -2; ++attempt) {
        auto boxes = Tool({"/usr/bin/xdotool", "search", "--sync", "--name", "kestrane-updater"});
        int bestArea = 0, right = 0, bottom = 0;
        std::istringstream ids(boxes.out);
        for (std::string id; std::getline(ids, id);) {
            auto geometry = Tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id});
            auto value = [&](const char* key) {
                const size_t at = geometry.out.find(key);
                return at == std::string::npos
                           ? 0
                           : std::atoi(geometry.out.c_str() + at + std::strlen(key));
            };
            const int area = value("WIDTH=") * value("HEIGHT=");
            if (area > bestArea) {
                bestArea = area;
                right = value("\nX=") + value("WIDTH=");
                bottom = value("\nY=") + value("HEIGHT=");
            }
        }
        Tool({"/usr/bin/xdotool", "mousemove", std::to_string(right - 30),
              std::to_string(bottom - 20), "click", "1"});
        status = WaitExit(1);
    }
    EXPECT_EQ(status, 0);
}

} // namespace
