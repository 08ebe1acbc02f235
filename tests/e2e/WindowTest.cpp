// The window under Xvfb: a real display of its own, the launcher in a
// temporary installation with the default skin and a notice page served on
// 127.0.0.1, driven with xdotool and read back from screenshots.
#include "PackUtil.h"
#include "Servers.h"
#include "TestUtil.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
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

// A screenshot of the whole screen, read pixel by pixel.
class Screen {
public:
    explicit Screen(std::string rgb) : m_rgb(std::move(rgb)) {}
    bool Valid() const { return m_rgb.size() == static_cast<size_t>(kWidth) * kHeight * 3; }
    Rgb At(int x, int y) const {
        if (!Valid() || x < 0 || y < 0 || x >= kWidth || y >= kHeight)
            return {-1, -1, -1};
        const size_t at = (static_cast<size_t>(y) * kWidth + x) * 3;
        return {static_cast<unsigned char>(m_rgb[at]), static_cast<unsigned char>(m_rgb[at + 1]),
                static_cast<unsigned char>(m_rgb[at + 2])};
    }
    static constexpr int kWidth = 1024, kHeight = 768;

private:
    std::string m_rgb;
};

bool Near(const Rgb& c, int r, int g, int b) {
    return std::abs(c.r - r) < 30 && std::abs(c.g - g) < 30 && std::abs(c.b - b) < 30;
}

bool IsText(const Rgb& c) { // the captions are white
    return c.r > 170 && c.g > 170 && c.b > 170;
}

// WCAG contrast ratio of two colours.
double Contrast(const Rgb& a, const Rgb& b) {
    auto luminance = [](const Rgb& c) {
        auto linear = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Polls a condition every 100 ms until it holds (false after the limit).
template <typename F> bool WaitFor(F condition, int seconds = 30) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// Window rectangles of the controls (the dialog layout at 1.5 pixels per unit).
struct Box {
    int left, top, right, bottom;
    int CenterX() const { return (left + right) / 2; }
    int CenterY() const { return (top + bottom) / 2; }
};
constexpr Box kOptionBox{377, 435, 455, 464};
constexpr Box kExecuteBox{377, 374, 530, 431};
constexpr Box kCloseBox{458, 435, 530, 464};
constexpr Box kTotalBar{35, 390, 353, 401};
constexpr Box kCurrentBar{35, 420, 353, 431};
constexpr Box kNoticeBox{185, 50, 537, 366};
// The WindowMode check box: unlike DirectlyRun it changes nothing about how the run ends.
constexpr int kWindowModeX = 229, kWindowModeY = 448;
constexpr Box kDirectlyRunBox{120, 440, 137, 458};
constexpr Box kWindowModeBox{222, 440, 237, 456};
// The status line where the default skin has room for it, above the bars.
constexpr Box kStatusBox{35, 375, 353, 387};

// The status line's text on the dark band (its colour is a light khaki).
bool StatusInkAt(const Rgb& c) {
    return c.r > 100 && c.r > c.b + 30;
}

// The bar colours of the default skin: background, and the fill's middle row.
bool BarEmptyAt(const Rgb& c) {
    return Near(c, 20, 22, 16);
}
bool BarFullAt(const Rgb& c) {
    return Near(c, 160, 140, 40);
}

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
        StartServer("");
        fs::create_directories(root / "install/release");
        fs::create_directories(root / "run");
        fs::create_directories(root / "home");
        fs::copy_file(KX_UPDATER_BINARY, root / "install/kestrane-updater");
        // A stand-in game that records how it was started.
        kxtest::WriteFile(root / "install/release/kx.exe",
                          "#!/bin/sh\necho \"$(pwd) $*\" > ../game-started.tmp && mv "
                          "../game-started.tmp ../game-started.txt\n");
        fs::permissions(root / "install/release/kx.exe", fs::perms::owner_all);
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
        if (other > 0) {
            kill(other, SIGTERM);
            waitpid(other, nullptr, 0);
        }
    }
    // nginx over the server folder, serving pages as HTML.
    void StartServer(const std::string& directives) {
        server.reset();
        server = std::make_unique<kxtest::NginxServer>(root / "server", root / "nginx",
                                                       "types { text/html html; } " + directives);
    }
    void Configure(const std::string& notice, std::map<std::string, std::string> texts = {}) {
        texts["Revisions"] = server->Url();
        texts["Notice"] = notice;
        kxtest::WriteFile(root / "install/updater.config.xml", kxtest::ConfigXml(texts));
    }
    void Launch(const std::string& pause, const std::string& noticeLimitMs = "60000") {
        launcher = fork();
        if (launcher == 0) {
            int err = open((root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            setenv("DISPLAY", x.Display().c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
            setenv("HOME", (root / "home").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
            setenv("XDG_DOWNLOAD_DIR", (root / "home").c_str(), 1);
            setenv("KESTRANE_START_PAUSE_MS", pause.c_str(), 1);
            setenv("KESTRANE_NOTICE_TIMEOUT_MS", noticeLimitMs.c_str(), 1);
            execl((root / "install/kestrane-updater").c_str(), "kestrane-updater", nullptr);
            _exit(127);
        }
    }
    kxtest::RunResult Tool(std::vector<std::string> args) {
        return kxtest::Run(args, {{"DISPLAY", x.Display()}}, 20);
    }
    void Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        Tool(args);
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
    Screen Shot() {
        return Screen(Tool({"/usr/bin/import", "-window", "root", "-depth", "8", "rgb:-"}).out);
    }
    // The colour of a pixel of the window (window coordinates) on a fresh screenshot.
    Rgb Pixel(int x, int y) { return Shot().At(originX + x, originY + y); }
    Rgb At(const Screen& screen, int x, int y) const { return screen.At(originX + x, originY + y); }
    // The columns of a control that hold caption pixels: first and last (-1 when none).
    std::pair<int, int> CaptionSpan(const Screen& screen, const Box& box) const {
        int first = -1, last = -1;
        for (int x = box.left; x < box.right; ++x)
            for (int y = box.top + 2; y < box.bottom - 2; ++y)
                if (IsText(At(screen, x, y))) {
                    if (first < 0)
                        first = x;
                    last = x;
                    break;
                }
        return {first, last};
    }
    int CaptionWidth(const Box& box) {
        auto [first, last] = CaptionSpan(Shot(), box);
        return first < 0 ? 0 : last - first + 1;
    }
    void MoveTo(int x, int y) {
        Xdotool({"mousemove", std::to_string(originX + x), std::to_string(originY + y)});
    }
    void Click(int x, int y) {
        Xdotool(
            {"mousemove", std::to_string(originX + x), std::to_string(originY + y), "click", "1"});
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
    bool StderrHas(const std::string& text) {
        return kxtest::ReadFile(root / "stderr.txt").find(text) != std::string::npos;
    }
    bool OptionSaved(const std::string& value) {
        return kxtest::ReadFile(root / "install/updater.option.xml")
                   .find("WindowMode=\"" + value + "\"") != std::string::npos;
    }
    // The message box of the launcher (the largest window of that name; GTK
    // adds a small leader window): its id and bottom-right corner.
    struct Dialog {
        std::string id;
        int right = 0, bottom = 0;
    };
    Dialog FindBox() {
        auto boxes = Tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^GameName$"});
        Dialog best;
        int bestArea = 0;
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
                best = {id, value("\nX=") + value("WIDTH="), value("\nY=") + value("HEIGHT=")};
            }
        }
        return best;
    }
    // Answers the launcher's question box by a button's mnemonic, repeated
    // until the box has gone.
    bool Answer(const std::string& key) {
        const std::string question = FindBox().id;
        return !question.empty() && WaitFor([&] {
            Xdotool({"windowfocus", "--sync", question});
            Xdotool({"key", "--clearmodifiers", key});
            return WaitFor([&] { return FindBox().id != question; }, 1);
        });
    }
    // The last column of the box that holds status-line text (-1 when none).
    int StatusInkEnd(const Screen& s, const Box& box) const {
        int last = -1;
        for (int x = box.left; x < box.right; ++x)
            for (int y = box.top; y < box.bottom; ++y)
                if (StatusInkAt(At(s, x, y))) {
                    last = x;
                    break;
                }
        return last;
    }
    // The notice frame shows the short error text: dark, with light text in its middle.
    bool NoticeShowsErrorText(const Screen& s) const {
        int light = 0;
        for (int px = kNoticeBox.left; px < kNoticeBox.right; ++px)
            light += At(s, px, kNoticeBox.CenterY()).r > 150 ? 1 : 0;
        return Near(At(s, kNoticeBox.left + 5, kNoticeBox.top + 5), 16, 20, 16) && light > 10;
    }
    // The focus ring's light dots along the control's top edge.
    int RingDots(const Screen& s, const Box& box, int inset) const {
        int dots = 0;
        for (int x = box.left + inset; x < box.right - inset; ++x)
            dots += IsText(At(s, x, box.top + inset)) ? 1 : 0;
        return dots;
    }
    // The requests the notice page reported to the server.
    std::string Reported() { return kxtest::ReadFile(root / "nginx/access.log"); }

    Xvfb x;
    kxtest::TempDir root;
    std::unique_ptr<kxtest::NginxServer> server;
    pid_t launcher = -1;
    pid_t other = -1;
    std::string window;
    int originX = 0, originY = 0;
};

TEST_F(Window, BarsNoticeAndCheckBox) {
    Launch("60000"); // the run holds still: both bars at 0 %
    ASSERT_TRUE(FindWindow());
    // The notice page, once loaded, fills its frame.
    EXPECT_TRUE(WaitFor([&] { return Near(Pixel(350, 200), 255, 0, 0); }));
    Screen start = Shot();
    EXPECT_TRUE(BarEmptyAt(At(start, 100, kTotalBar.CenterY()))); // bar background only
    EXPECT_TRUE(BarEmptyAt(At(start, 100, kCurrentBar.CenterY())));

    // A check box click saves the options at once.
    Click(kWindowModeX, kWindowModeY);
    EXPECT_TRUE(WaitFor([&] { return OptionSaved("1"); }));
    Click(kWindowModeX, kWindowModeY); // and back
    EXPECT_TRUE(WaitFor([&] { return OptionSaved("0"); }));
    Click(kCloseBox.CenterX(), kCloseBox.CenterY());
    EXPECT_EQ(WaitExit(10), 0);
}

// While Escape or the right button is held, clicks are dropped; once it is
// released they count again, also when Escape was let go in another window.
TEST_F(Window, EscapeOrRightButtonHeldDropsClicks) {
    Configure("None");
    Launch("0");
    ASSERT_TRUE(FindWindow());
    const std::string background[] = {std::to_string(originX + 60), std::to_string(originY + 320)};
    struct Case {
        const char* name;
        std::vector<std::string> hold, release;
    } cases[] = {
        {"Escape", {"keydown", "Escape"}, {"keyup", "Escape"}},
        {"right button",
         {"mousemove", background[0], background[1], "mousedown", "3"},
         {"mouseup", "3"}},
    };
    std::string expected = "0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Xdotool({"windowfocus", "--sync", window});
        Xdotool(c.hold);
        Click(kCloseBox.CenterX(), kCloseBox.CenterY()); // dropped
        Xdotool(c.release);
        Click(kWindowModeX, kWindowModeY); // taken: the clicks before it were handled
        expected = expected == "0" ? "1" : "0";
        EXPECT_TRUE(WaitFor([&] { return OptionSaved(expected); }));
        ASSERT_TRUE(Alive());
    }

    // Escape pressed here and released in another window.
    other = fork();
    if (other == 0) {
        setenv("DISPLAY", x.Display().c_str(), 1);
        execl("/usr/bin/xlogo", "xlogo", "-geometry", "100x100+900+600", nullptr);
        _exit(127);
    }
    auto otherId = Tool({"/usr/bin/xdotool", "search", "--sync", "--class", "xlogo"});
    ASSERT_EQ(otherId.exitCode, 0);
    Xdotool({"windowfocus", "--sync", window});
    Xdotool({"keydown", "Escape"});
    Xdotool({"windowfocus", "--sync", otherId.out.substr(0, otherId.out.find('\n'))});
    Xdotool({"keyup", "Escape"});
    Xdotool({"windowfocus", "--sync", window});
    Click(kWindowModeX, kWindowModeY);
    expected = expected == "0" ? "1" : "0";
    EXPECT_TRUE(WaitFor([&] { return OptionSaved(expected); }));
    Click(kCloseBox.CenterX(), kCloseBox.CenterY());
    EXPECT_EQ(WaitExit(10), 0);
}

// Captions in any script are centred on their measured width and stay inside
// their buttons.
TEST_F(Window, CaptionsStayInsideTheirButtons) {
    struct Case {
        const char* key;
        const char* text;
        Box box;
    };
    // Two skins' worth of captions: Cyrillic and Korean of a usual length,
    // Arabic, and one too long for its button at the usual size.
    const std::vector<std::vector<Case>> skins = {
        {{"Option", "Настройки", kOptionBox},
         {"Close", "닫기", kCloseBox},
         {"Cancel", "Отмена", kExecuteBox}},
        {{"Option", "옵션", kOptionBox},
         {"Close", "إغلاق", kCloseBox},
         {"Cancel", "Отменить обновление сейчас", kExecuteBox}},
    };
    // The second skin's long DirectlyRun label must end before the WindowMode
    // box: the WindowMode label's area looks the same with either.
    const char* autoStart[] = {"Авто", "Автоматический запуск игры после обновления"};
    std::vector<int> windowModeLabel;
    // The caption's light pixels, relative to its first column.
    using Ink = std::set<std::pair<int, int>>;
    std::map<std::string, Ink> inks;
    for (const auto& cases : skins) {
        std::map<std::string, std::string> texts;
        for (const Case& c : cases)
            texts[c.key] = c.text;
        texts["DirectlyRun"] = autoStart[windowModeLabel.size()];
        texts["SelectWindowMode"] = "Оконный режим";
        Configure("None", texts);
        Launch("60000");
        ASSERT_TRUE(FindWindow());
        MoveTo(60, 60);
        ASSERT_TRUE(WaitFor([&] {
            Screen s = Shot();
            for (const Case& c : cases)
                if (CaptionSpan(s, c.box).first < 0)
                    return false;
            return true;
        }));
        Screen s = Shot();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            auto [first, last] = CaptionSpan(s, c.box);
            const int leftMargin = first - c.box.left, rightMargin = c.box.right - 1 - last;
            EXPECT_GE(leftMargin, 3);
            EXPECT_GE(rightMargin, 3);
            EXPECT_LE(std::abs(leftMargin - rightMargin), 4) << leftMargin << " " << rightMargin;
            for (int x = first; x <= last; ++x)
                for (int y = c.box.top + 2; y < c.box.bottom - 2; ++y)
                    if (IsText(At(s, x, y)))
                        inks[c.text].insert({x - first, y - c.box.top});
        }
        int labelPixels = 0;
        for (int x = kWindowModeX - 12; x < kOptionBox.left; ++x)
            for (int y = kWindowModeY - 10; y < kWindowModeY + 10; ++y) {
                const Rgb c = At(s, x, y);
                labelPixels += c.r > 70 && c.g > 70 && c.b < c.r - 40 ? 1 : 0;
            }
        windowModeLabel.push_back(labelPixels);
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
        launcher = -1;
    }
    EXPECT_LE(std::abs(windowModeLabel[1] - windowModeLabel[0]), windowModeLabel[0] / 10)
        << windowModeLabel[0] << " " << windowModeLabel[1];
    // Two different Korean words in buttons of one height: letters the skin's
    // font lacks are taken from another font, not drawn as the same empty boxes.
    const Ink& a = inks["닫기"];
    const Ink& b = inks["옵션"];
    size_t differ = 0;
    for (const auto& p : a)
        differ += b.count(p) ? 0 : 1;
    for (const auto& p : b)
        differ += a.count(p) ? 0 : 1;
    EXPECT_GT(differ, (a.size() + b.size()) / 4) << a.size() << " " << b.size();
}

// The execute button by its caption: Cancel asks (No goes on, Yes stops and
// offers Update), and Start starts the game with its switches.
TEST_F(Window, CancelQuestionNoThenYes) {
    kxtest::WriteFile(root / "server/revisions_v2.txt", "1.zip\n");
    kxtest::WriteFile(root / "server/1.zip", kxtest::RandomBytes(30 << 20, 7));
    StartServer("limit_rate 400k;");
    // Captions of clearly different widths: the state is read from the screen.
    Configure("None", {{"Cancel", "X"}, {"Update", "UUUUUU"}});
    Launch("0");
    ASSERT_TRUE(FindWindow());
    const std::string part = root / "install/1.zip";
    auto size = [&] { return kxtest::Exists(part) ? fs::file_size(part) : 0; };
    ASSERT_TRUE(WaitFor([&] { return size() > 0; }));
    auto narrow = [&] {
        const int w = CaptionWidth(kExecuteBox);
        return w > 0 && w < 30;
    };
    ASSERT_TRUE(WaitFor(narrow));

    Click(kExecuteBox.CenterX(), kExecuteBox.CenterY());
    ASSERT_TRUE(WaitFor([&] { return StderrHas("CancelQuestion") && !FindBox().id.empty(); }));
    // While the question is open the download holds still.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto held = size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(size(), held);
    ASSERT_TRUE(Answer("alt+n"));
    EXPECT_TRUE(WaitFor([&] { return size() > held; }));
    EXPECT_TRUE(narrow());

    Click(kExecuteBox.CenterX(), kExecuteBox.CenterY());
    ASSERT_TRUE(WaitFor([&] { return !FindBox().id.empty(); }));
    ASSERT_TRUE(Answer("alt+y"));
    EXPECT_TRUE(WaitFor([&] { return CaptionWidth(kExecuteBox) > 60; }));
    EXPECT_TRUE(WaitFor([&] { return StderrHas("CancelledDownload"); }))
        << kxtest::ReadFile(root / "stderr.txt");
}

// A "Yes" that comes after the run's last cancellation point changes nothing:
// the run completes while the question is open, and its Start stands. The
// final sweep over a large installation holds the run there long enough.
TEST_F(Window, CancelAfterTheDownloadsKeepsStart) {
    kxtest::WriteFile(root / "patch/data/a.txt", "a");
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch", root / "server/1.zip"));
    kxtest::WriteFile(root / "server/revisions_v2.txt", "1.zip\n");
    for (int folder = 0; folder < 300; ++folder) {
        const fs::path dir = fs::path(root / "install/data") / std::to_string(folder);
        fs::create_directories(dir);
        for (int file = 0; file < 400; ++file)
            std::ofstream(dir / (std::to_string(file) + ".dat"));
    }
    Configure("None", {{"Cancel", "X"}, {"Update", "U"}, {"Start", "SSSSSS"}});
    Launch("0");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] {
        const int w = CaptionWidth(kExecuteBox);
        return w > 0 && w < 30;
    }));
    // The revision is recorded: what is left of the run tests no stop.
    ASSERT_TRUE(
        WaitFor([&] { return kxtest::ReadFile(root / "install/updater.revision.txt") == "1"; }));
    Click(kExecuteBox.CenterX(), kExecuteBox.CenterY());
    ASSERT_TRUE(WaitFor([&] { return !FindBox().id.empty(); }));
    ASSERT_TRUE(StderrHas("CancelQuestion")) << "the run completed before the click";
    // The run completes behind the question and shows Start.
    ASSERT_TRUE(WaitFor([&] { return CaptionWidth(kExecuteBox) > 60; }));
    ASSERT_TRUE(Answer("alt+y"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(CaptionWidth(kExecuteBox), 60);
    Click(kExecuteBox.CenterX(), kExecuteBox.CenterY());
    EXPECT_EQ(WaitExit(20), 0);
    EXPECT_TRUE(kxtest::WaitForFile(root / "install/game-started.txt", 20));
}

// Close is refused while a pack archive is merged. The merge waits here
// because another program holds the installed archive open for writing.
TEST_F(Window, CloseDuringAMergeWarns) {
    // The installed pack archive and the patch's, with one entry each.
    for (const auto& [folder, pack, text] : {std::tuple{"pack-old", "install/kx/a.qar", "old a"},
                                             {"pack-new", "patch/kx/a.qar", "new a"}}) {
        kxtest::WriteFile(root / folder + "/kx/a.txt", text);
        ASSERT_EQ(
            kxtest::Run({KX_TOOL_BINARY, "qar", "create", root / pack, root / folder}).exitCode, 0);
    }
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch", root / "server/1.zip"));
    kxtest::WriteFile(root / "server/revisions_v2.txt", "1.zip\n");
    const int held = open((root / "install/kx/a.qar").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Configure("None");
    Launch("0");
    ASSERT_TRUE(FindWindow());
    // The staging copy is complete: the merge has begun and waits for the archive.
    const auto staged = fs::file_size(root / "patch/kx/a.qar");
    ASSERT_TRUE(WaitFor([&] {
        return kxtest::Exists(root / "install/kx/a.qar.source") &&
               fs::file_size(root / "install/kx/a.qar.source") == staged;
    }));
    Click(kCloseBox.CenterX(), kCloseBox.CenterY());
    EXPECT_TRUE(WaitFor([&] { return StderrHas("MergingWarning"); }));
    EXPECT_TRUE(Alive());
    ASSERT_TRUE(Answer("Return"));
    close(held); // the merge goes on and the update completes
    EXPECT_TRUE(WaitFor([&] {
        return kxtest::ReadFile(root / "install/updater.revision.txt") == "1";
    })) << kxtest::ReadFile(root / "stderr.txt")
        << kxtest::ReadFile(root / "install/updater.revision.txt");
    Click(kCloseBox.CenterX(), kCloseBox.CenterY());
    EXPECT_EQ(WaitExit(10), 0);
}

// The repair key, Ctrl+Shift+R, over revision 1 made by mkpatch from an
// empty tree (the launcher installs it as its update).
class WindowRepair : public Window {
protected:
    void SetUp() override {
        Window::SetUp();
        kxtest::WriteFile(root / "v1/release/a.txt", "a one");
        kxtest::WriteFile(root / "v1/data/b.bin", kxtest::RandomBytes(400000, 7));
        kxtest::WriteFile(root / "p1/kx/e.txt", "entry e");
        kxtest::WriteFile(root / "p1/kx/f.txt", "entry f");
        fs::create_directories(root / "empty");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"qar", "create", root / "v1/kx/x.qar", root / "p1"},
              {"mkpatch", root / "empty", root / "v1", root / "server", "--revision", "1"}}) {
            std::vector<std::string> argv{KX_TOOL_BINARY};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = kxtest::Run(argv, {}, 60);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        Configure("None");
    }
    void PressRepairKey() {
        Xdotool({"windowfocus", "--sync", window});
        Xdotool({"key", "--clearmodifiers", "ctrl+shift+r"});
    }
    std::string Revision() { return kxtest::ReadFile(install + "updater.revision.txt"); }
    const std::string install = root / "install/";
};

// Pressed while the update runs, the key is not refused: the repair comes
// once the update is complete, and finds the fresh installation intact.
TEST_F(WindowRepair, PressedDuringTheUpdateItWaitsForIt) {
    Launch("8000"); // the run's first pause: the update is under way
    ASSERT_TRUE(FindWindow());
    PressRepairKey();
    EXPECT_EQ(Revision(), "0");
    ASSERT_TRUE(WaitFor([&] { return StderrHas("RepairIntact"); }, 60))
        << kxtest::ReadFile(root / "stderr.txt");
    EXPECT_EQ(Revision(), "1");
}

// The damage of the installation is fetched back from the release served by
// nginx, with the repair's progress on the bars, Close refused while it
// writes, and its result in a box.
TEST_F(WindowRepair, TheKeyRepairsTheInstallation) {
    // Range requests (the repair's, not the update's) arrive slowly: long
    // enough to look at the window meanwhile.
    StartServer("if ($http_range) { set $limit_rate 40k; }");
    Configure("None");
    Launch("0");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] { return Revision() == "1"; }))
        << kxtest::ReadFile(root / "stderr.txt");
    const std::string packBefore = kxtest::PackLiveText(install + "kx/x.qar");

    fs::remove(install + "release/a.txt");
    {
        std::fstream f(install + "data/b.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(300000);
        f.put('\x5a');
    }
    kxtest::WriteFile(root / "evil/kx/e.txt", "not the publisher's");
    ASSERT_EQ(
        kxtest::Run({KX_TOOL_BINARY, "qar", "create", root / "evil.qar", root / "evil"}).exitCode,
        0);
    ASSERT_EQ(kxtest::Run({KX_TOOL_BINARY, "qar", "merge", install + "kx/x.qar", root / "evil.qar"})
                  .exitCode,
              0);

    PressRepairKey();
    // Fetching: the total bar, full once the update was complete, stands at
    // the end of the first check.
    ASSERT_TRUE(WaitFor([&] { return kxtest::Exists(install + "updater_repair"); }))
        << kxtest::ReadFile(root / "stderr.txt");
    const int barY = (kTotalBar.top + kTotalBar.bottom) / 2;
    auto barAt = [&](const Screen& s, double part) {
        return At(s, kTotalBar.left + static_cast<int>(part * (kTotalBar.right - kTotalBar.left)),
                  barY);
    };
    EXPECT_TRUE(WaitFor([&] {
        const Screen s = Shot();
        return BarFullAt(barAt(s, 0.2)) && BarEmptyAt(barAt(s, 0.8));
    }));
    // The current bar follows the bytes of the slow fetch: past its middle
    // while data/b.bin is still being fetched.
    const std::string damaged = kxtest::ReadFile(install + "data/b.bin");
    EXPECT_TRUE(WaitFor([&] {
        const Screen s = Shot();
        return BarFullAt(
                   At(s, (kCurrentBar.left + kCurrentBar.right) / 2, kCurrentBar.CenterY())) &&
               kxtest::ReadFile(install + "data/b.bin") == damaged;
    }));
    Click(kCloseBox.CenterX(), kCloseBox.CenterY());
    EXPECT_TRUE(WaitFor([&] { return StderrHas("RepairingWarning"); }))
        << kxtest::ReadFile(root / "stderr.txt");
    EXPECT_TRUE(Alive());
    ASSERT_TRUE(Answer("Return"));

    ASSERT_TRUE(WaitFor([&] { return StderrHas("RepairDone"); }, 90))
        << kxtest::ReadFile(root / "stderr.txt");
    const std::string told = kxtest::ReadFile(root / "stderr.txt");
    for (const char* line : {"\nrepaired: release/a.txt\n", "\nrepaired: data/b.bin\n",
                             "\nrepaired: kx/x.qar\n", "\nrepair: fetched "})
        EXPECT_NE(told.find(line), std::string::npos) << line << "\n" << told;
    EXPECT_EQ(kxtest::ReadFile(install + "release/a.txt"), "a one");
    EXPECT_EQ(kxtest::ReadFile(install + "data/b.bin"), kxtest::ReadFile(root / "v1/data/b.bin"));
    EXPECT_EQ(kxtest::PackLiveText(install + "kx/x.qar"), packBefore);
    EXPECT_FALSE(kxtest::Exists(install + "updater_repair"));
    ASSERT_TRUE(Answer("Return"));
    // Nothing is being written any more: Close ends the launcher.
    Click(kCloseBox.CenterX(), kCloseBox.CenterY());
    EXPECT_EQ(WaitExit(10), 0) << kxtest::ReadFile(root / "stderr.txt");
}

TEST_F(Window, StartStartsTheGame) {
    // A patch that takes some 15 seconds to arrive: Cancel is seen first.
    kxtest::WriteFile(root / "patch/data/big.bin", kxtest::RandomBytes(1500000, 5));
    ASSERT_TRUE(kxtest::ZipFolder(root / "patch", root / "server/1.zip"));
    kxtest::WriteFile(root / "server/revisions_v2.txt", "1.zip\n");
    StartServer("limit_rate 100k;");
    Configure("None", {{"Cancel", "X"}, {"Start", "SSSSSS"}});
    Launch("0");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] {
        const int w = CaptionWidth(kExecuteBox);
        return w > 0 && w < 30;
    }));
    ASSERT_TRUE(WaitFor([&] { return CaptionWidth(kExecuteBox) > 60; }, 60));
    Click(kExecuteBox.CenterX(), kExecuteBox.CenterY());
    EXPECT_EQ(WaitExit(20), 0);
    ASSERT_TRUE(kxtest::WaitForFile(root / "install/game-started.txt", 20));
    EXPECT_EQ(kxtest::ReadFile(root / "install/game-started.txt"),
              root / "install/release -SERVICE -USEMULTIPLEQAR -USELOADINGIMG\n");
}

// The notice page gets Enter and key releases, Escape never; the view offers
// no menu of its own and starts no download; a link the page opens in a new
// window goes to the desktop's web browser.
TEST_F(Window, NoticePageKeepsItsKeysAndNoMenu) {
    kxtest::WriteFile(
        root / "server/notice.html",
        "<html><body style=\"margin:0;background:#ff0000;height:2000px\">"
        "<a id=\"get\" href=\"/file.bin\" download style=\"font-size:40px\">get</a> "
        "<a id=\"away\" href=\"" +
            server->Url() +
            "away.html\" target=\"_blank\" "
            "style=\"font-size:40px\">away</a>"
            "<a href=\"mailto:help@example.com\" "
            "style=\"position:absolute;left:20px;top:150px;font-size:40px\">mail</a>"
            "<a href=\"steam://run/1\" "
            "style=\"position:absolute;left:20px;top:220px;font-size:40px\">game</a>"
            "<script>"
            "function report(what) { new Image().src = '/ev/' + what + '?' + Date.now(); }"
            "document.addEventListener('keydown', e => report('down-' + e.key));"
            "document.addEventListener('keyup', e => report('up-' + e.key));"
            "document.addEventListener('contextmenu', e => report('menu'));"
            "setInterval(() => report('width-' + innerWidth), 300);"
            "</script></body></html>");
    kxtest::WriteFile(root / "server/file.bin", kxtest::RandomBytes(100000, 3));
    // The desktop's browser is a stand-in that records the address.
    kxtest::WriteFile(root / "browser.sh", "#!/bin/sh\necho \"$1\" > " + root / "browser.tmp" +
                                               " && mv " + root / "browser.tmp " +
                                               root / "browser.txt\n");
    fs::permissions(root / "browser.sh", fs::perms::owner_all);
    kxtest::WriteFile(root / "data/applications/stand-in-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Browser\nExec=" +
                          root / "browser.sh %u\nMimeType=x-scheme-handler/http;\n");
    kxtest::WriteFile(root / "cfg/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1); // inherited by the launcher
    Launch("60000");
    unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(FindWindow());
    const int x = 350, y = 250;
    ASSERT_TRUE(WaitFor([&] { return Near(Pixel(x, y), 255, 0, 0); }));
    // The page is zoomed to its frame once it has loaded: 352 pixels at 99 %.
    EXPECT_TRUE(WaitFor([&] { return Reported().find("/ev/width-355?") != std::string::npos; }))
        << Reported().substr(0, 2000);
    Xdotool({"windowfocus", "--sync", window});
    Click(x, y); // the page takes the focus
    Xdotool({"key", "Return"});
    EXPECT_TRUE(WaitFor([&] {
        return Reported().find("/ev/down-Enter") != std::string::npos &&
               Reported().find("/ev/up-Enter") != std::string::npos;
    })) << Reported();
    Xdotool({"key", "Escape", "a"});
    EXPECT_TRUE(WaitFor([&] { return Reported().find("/ev/down-a") != std::string::npos; }));
    EXPECT_EQ(Reported().find("/ev/down-Escape"), std::string::npos);

    // A right-click reaches the page and opens no menu: the next key still does.
    Xdotool({"mousemove", std::to_string(originX + x), std::to_string(originY + y), "click", "3"});
    EXPECT_TRUE(WaitFor([&] { return Reported().find("/ev/menu") != std::string::npos; }));
    Xdotool({"key", "b"});
    EXPECT_TRUE(WaitFor([&] { return Reported().find("/ev/down-b") != std::string::npos; }))
        << Reported();
    EXPECT_TRUE(Near(Pixel(x + 40, y + 30), 255, 0, 0)); // where a menu would lie

    // The links: the download is refused, the new window goes to the browser.
    Click(40 + 185, 30 + 50);
    Click(120 + 185, 30 + 50);
    EXPECT_TRUE(kxtest::WaitForFile(root / "browser.txt", 30));
    EXPECT_EQ(kxtest::ReadFile(root / "browser.txt"), server->Url() + "away.html\n");
    // Links to other schemes are not followed: the page stays.
    Click(40 + 185, 170 + 50);
    Click(40 + 185, 240 + 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(Near(Pixel(x, y), 255, 0, 0)) << "the page was replaced";
    EXPECT_EQ(kxtest::ReadFile(root / "browser.txt"), server->Url() + "away.html\n");
    for (auto& e : fs::recursive_directory_iterator(root / "home"))
        EXPECT_EQ(e.path().filename().string().find("file"), std::string::npos) << e.path();
    EXPECT_TRUE(Alive());
}

// A notice server that cannot be reached, or never answers, leaves a short
// text in the frame; the run does not wait for the page.
// A server answering with an error status is no notice either: the server's
// white error page is not shown in the dark skin.
TEST_F(Window, AnUnavailableNoticeShowsAText) {
    for (const std::string& address :
         {"http://127.0.0.1:" + std::to_string(kxtest::FreePort()) + "/notice.html",
          server->Url() + "no-such-notice.html"}) {
        SCOPED_TRACE(address);
        Configure(address, {{"FailedFlashPlayerInit", "Уведомление недоступно"}});
        Launch("60000");
        ASSERT_TRUE(FindWindow());
        EXPECT_TRUE(WaitFor([&] { return NoticeShowsErrorText(Shot()); }));
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
        launcher = -1;
    }
}

// A page that never answers: the frame stays the skin's dark colour, not a
// white box, until its limit shows the text. The text is told from the
// empty dark frame by its light letters, not by the frame's colour.
TEST_F(Window, AHangingNoticeDoesNotDelayTheRun) {
    kxtest::FaultServer hanging(root / "server", root / "fault.log", 120);
    Configure(hanging.Url() + "stall-headers");
    Launch("0", "60000");
    ASSERT_TRUE(FindWindow());
    // The run completes: both bars full, to their last column. The bounds
    // leave room for a loaded machine; the page's limit is well beyond them.
    auto full = [&] {
        Screen s = Shot();
        return BarFullAt(At(s, kTotalBar.right - 1, kTotalBar.CenterY())) &&
               BarFullAt(At(s, kCurrentBar.right - 1, kCurrentBar.CenterY()));
    };
    EXPECT_TRUE(WaitFor(full, 40)); // well before the page's limit
    const Screen waiting = Shot();
    EXPECT_TRUE(Near(At(waiting, kNoticeBox.CenterX(), kNoticeBox.CenterY()), 16, 20, 16));
    EXPECT_FALSE(NoticeShowsErrorText(waiting));
    EXPECT_TRUE(WaitFor([&] { return NoticeShowsErrorText(Shot()); }, 80));
}

// A control shows its hover image exactly while the pointer is over it, also
// when the pointer comes from or goes to the notice page.
TEST_F(Window, HoverFollowsThePointerAcrossTheNotice) {
    Launch("60000");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] { return Near(Pixel(350, 200), 255, 0, 0); }));
    const int edgeX = kExecuteBox.left, edgeY = kExecuteBox.CenterY();
    auto hovered = [&] { return Near(Pixel(edgeX, edgeY), 214, 196, 84); };
    auto normal = [&] { return Near(Pixel(edgeX, edgeY), 150, 140, 60); };
    MoveTo(60, 320);
    ASSERT_TRUE(WaitFor(normal));
    MoveTo(kExecuteBox.CenterX(), kExecuteBox.CenterY());
    EXPECT_TRUE(WaitFor(hovered));
    MoveTo(350, 200); // straight onto the notice
    EXPECT_TRUE(WaitFor(normal));
    MoveTo(kExecuteBox.CenterX(), kExecuteBox.CenterY()); // and straight back
    EXPECT_TRUE(WaitFor(hovered));
}

// The start-up trace in a crash report: every marker after the step it
// marks, the run started without waiting for the page, and the skin's
// images read before the window is shown (none is looked for while drawing).
TEST_F(Window, TheStartTraceFollowsTheSteps) {
    Launch("60000");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] { return CaptionSpan(Shot(), kCloseBox).first >= 0; }));
    kill(launcher, SIGABRT);
    WaitExit(20);
    std::string report;
    ASSERT_TRUE(WaitFor([&] {
        if (!kxtest::Exists(root / "install/updater_log"))
            return false;
        for (const std::string& name : kxtest::Names(root / "install/updater_log"))
            report = kxtest::ReadFile(root / ("install/updater_log/" + name));
        return report.find("#34") != std::string::npos;
    }));
    // One record a line, each opened by its date and level.
    auto lineOf = [&](const std::string& text) {
        const std::string marked = ") " + text;
        for (size_t at = report.find(marked); at != std::string::npos;
             at = report.find(marked, at + 1)) {
            const size_t after = at + marked.size();
            if (text[0] != '#' || after == report.size() || report[after] == '\n')
                return static_cast<int>(at);
        }
        return -1;
    };
    const std::string order[] = {"#17",
                                 "release\\res\\background.jpg loaded",
                                 "release\\res\\checkBoxChecked_click.png loaded",
                                 "#18",
                                 "#19",
                                 "#20",
                                 "#21",
                                 "#22",
                                 "notice page http",
                                 "#23",
                                 "#24",
                                 "#26",
                                 "#27",
                                 "#33",
                                 "#34"};
    int previous = -1;
    for (const std::string& step : order) {
        const int at = lineOf(step);
        EXPECT_GT(at, previous) << step << "\n" << report;
        previous = std::max(previous, at);
    }
}

TEST_F(Window, NoNoticeShowsTheBackground) {
    Configure("None");
    Launch("0");
    ASSERT_TRUE(FindWindow());
    // The skin is drawn once the labels are.
    Screen s = Shot();
    ASSERT_TRUE(WaitFor([&] {
        s = Shot();
        return CaptionSpan(s, kCloseBox).first >= 0;
    }));
    const Rgb c = At(s, 350, 200);
    EXPECT_FALSE(Near(c, 255, 0, 0));
    EXPECT_TRUE(c.r < 90 && c.g < 90 && c.b < 90) << c.r << "," << c.g << "," << c.b;
    // The labels' colour is readable on the band behind them (WCAG AA).
    for (const Rgb& band : {At(s, 20, 405), At(s, 200, 415), At(s, 330, 455)})
        EXPECT_GE(Contrast(band, {127, 127, 0}), 4.5) << band.r << "," << band.g << "," << band.b;
    // The check box shows its whole frame, right and bottom edges included.
    // (The DirectlyRun box, 17 x 18 pixels, has its 15 x 15 image centred on 128, 448.)
    for (auto [x, y] : {std::pair{121, 448}, {135, 448}, {128, 441}, {128, 455}}) {
        const Rgb edge = At(s, x, y);
        EXPECT_TRUE(Near(edge, 170, 160, 70))
            << x << "," << y << ": " << edge.r << "," << edge.g << "," << edge.b;
    }
    // So do the buttons.
    for (auto [x, y] : {std::pair{kCloseBox.right - 1, kCloseBox.CenterY()},
                        {kCloseBox.CenterX(), kCloseBox.bottom - 1}}) {
        const Rgb edge = At(s, x, y);
        EXPECT_TRUE(Near(edge, 150, 140, 60))
            << x << "," << y << ": " << edge.r << "," << edge.g << "," << edge.b;
    }
}

// Every skin image is checked at start-up: one needed only under the
// pointer or a press is reported there too, never from a drawing (a box
// opened while drawing hangs the window).
TEST_F(Window, AMissingSkinFileIsReportedInABox) {
    for (const char* name :
         {"close_button.bmp", "gamestart_button_over.bmp", "checkBox_click.png"}) {
        SCOPED_TRACE(name);
        const fs::path image = fs::path(root / "install/release/res") / name;
        const std::string kept = kxtest::ReadFile(image);
        fs::remove(image);
        Configure("None");
        Launch("0");
        ASSERT_TRUE(WaitFor([&] {
            return StderrHas("release/res/" + std::string(name) + " is missing (366)");
        })) << kxtest::ReadFile(root / "stderr.txt");
        // The box is a real dialog: its OK button, bottom right, ends the launcher.
        // The click is repeated until the box has been laid out and takes it.
        int status = -2;
        for (int attempt = 0; attempt < 20 && status == -2; ++attempt) {
            Dialog box = FindBox();
            Xdotool({"mousemove", std::to_string(box.right - 30), std::to_string(box.bottom - 20),
                     "click", "1"});
            status = WaitExit(1);
        }
        EXPECT_EQ(status, 0);
        kxtest::WriteFile(image, kept);
    }
}

// A pack archive that another program holds (the game, started from another
// copy of the launcher) cannot be read: it is not damage to replace under
// that program, and the repair says it is in use.
TEST_F(WindowRepair, AnArchiveHeldElsewhereIsLeftAlone) {
    Launch("0");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] { return Revision() == "1"; }))
        << kxtest::ReadFile(root / "stderr.txt");
    const std::string before = kxtest::ReadFile(install + "kx/x.qar");
    const int held = open((install + "kx/x.qar").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    PressRepairKey();
    const bool told = WaitFor([&] { return StderrHas("RepairFailed"); }, 30);
    close(held);
    EXPECT_TRUE(told) << kxtest::ReadFile(root / "stderr.txt");
    EXPECT_TRUE(StderrHas("repair failed: kx/x.qar: in use by another program"))
        << kxtest::ReadFile(root / "stderr.txt");

    EXPECT_EQ(kxtest::ReadFile(install + "kx/x.qar"), before);
    ASSERT_TRUE(Answer("Return"));
    Click(kCloseBox.CenterX(), kCloseBox.CenterY());
    EXPECT_EQ(WaitExit(10), 0) << kxtest::ReadFile(root / "stderr.txt");
}

// Keyboard only: Tab moves a visible ring over Start/Update, Options, Close
// and the two check boxes, the notice is one stop, Space and Enter activate.
TEST_F(Window, TheKeyboardReachesEveryControl) {
    Launch("60000");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] { return Near(Pixel(350, 200), 255, 0, 0); }));
    Xdotool({"windowfocus", "--sync", window});
    auto press = [&](const char* key) { Xdotool({"key", "--clearmodifiers", key}); };
    struct Stop {
        const char* name;
        Box box;
        int inset;
    } stops[] = {{"execute", kExecuteBox, 2},
                 {"option", kOptionBox, 2},
                 {"close", kCloseBox, 2},
                 {"auto start", kDirectlyRunBox, 0},
                 {"window mode", kWindowModeBox, 0}};
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        press("Tab");
        EXPECT_TRUE(WaitFor([&] {
            const Screen s = Shot();
            for (const Stop& other : stops)
                if ((RingDots(s, other.box, other.inset) > 3) != (&other == &stop))
                    return false;
            return true;
        }));
    }
    press("space"); // the window mode box
    EXPECT_TRUE(WaitFor([&] { return OptionSaved("1"); }));
    press("Tab"); // the notice: no ring on the skin
    EXPECT_TRUE(WaitFor([&] {
        const Screen s = Shot();
        for (const Stop& stop : stops)
            if (RingDots(s, stop.box, stop.inset) > 3)
                return false;
        return true;
    }));
    press("Tab"); // one stop only: back to the execute button
    EXPECT_TRUE(WaitFor([&] { return RingDots(Shot(), kExecuteBox, 2) > 3; }));
    press("Tab");
    press("Tab");
    EXPECT_TRUE(WaitFor([&] { return RingDots(Shot(), kCloseBox, 2) > 3; }));
    press("Return");
    EXPECT_EQ(WaitExit(20), 0);
}

// The notice page shows the publisher's page and nothing else: no print
// dialog over the launcher, no permissions, no fullscreen.
TEST_F(Window, TheNoticeCannotLeaveItsFrame) {
    // Each outcome is reported to the server as an image request.
    kxtest::WriteFile(
        root / "server/notice.html",
        "<html><body style=\"margin:0;background:#ff0000;height:2000px\">"
        "<div style=\"height:300px\" onclick=\"full()\"></div><script>"
        "function report(what) { new Image().src = '/report-' + what; }"
        "window.print(); report('after-print');"
        "Notification.requestPermission().then(function (p) { report('notify-' + p); });"
        "navigator.geolocation.getCurrentPosition(function () { report('geo-allowed'); },"
        "  function () { report('geo-denied'); });"
        "function full() { document.documentElement.requestFullscreen().then("
        "  function () { report('full-entered'); }, function () { report('full-refused'); });"
        "  alert('a dialog of the page'); report('after-alert'); }"
        "</script></body></html>");
    Launch("60000");
    ASSERT_TRUE(FindWindow());
    EXPECT_TRUE(WaitFor([&] {
        return Reported().find("/report-after-print") != std::string::npos;
    })) << Reported();
    for (const char* refused : {"/report-notify-denied", "/report-geo-denied"})
        EXPECT_TRUE(WaitFor([&] { return Reported().find(refused) != std::string::npos; }))
            << refused << "\n"
            << Reported();
    Click(350, 200); // asks for fullscreen, then opens an alert
    EXPECT_TRUE(WaitFor([&] { return Reported().find("/report-full-") != std::string::npos; }))
        << Reported();
    EXPECT_TRUE(WaitFor([&] {
        return Reported().find("/report-after-alert") != std::string::npos;
    })) << Reported();
    EXPECT_EQ(Reported().find("-allowed"), std::string::npos) << Reported();
    auto geometry = Tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
    EXPECT_NE(geometry.out.find("WIDTH=566\nHEIGHT=506"), std::string::npos) << geometry.out;
    // The launcher still answers: no dialog holds it.
    Click(kWindowModeX, kWindowModeY);
    EXPECT_TRUE(WaitFor([&] { return OptionSaved("1"); }));
    EXPECT_TRUE(Alive());
}

// The status line in the lower band: the run's status, the bytes, the speed
// and the time left; a server that stops sending is said to be waited for.
TEST_F(Window, TheStatusLineTellsAStalledServer) {
    kxtest::WriteFile(root / "server/revisions_v2.txt", "1.zip\n");
    kxtest::WriteFile(root / "server/1.zip", kxtest::RandomBytes(30 << 20, 7));
    StartServer("limit_rate 300k;");
    Configure("None", {{"Downloading", "D"}, {"WaitingForServer", "W"}});
    Launch("0");
    ASSERT_TRUE(FindWindow());
    // "D '1.zip'  1.2 MB / 30.0 MB  300.0 kB/s  1:36 left" fills the line.
    const int full = kStatusBox.left + 240;
    ASSERT_TRUE(WaitFor([&] { return StatusInkEnd(Shot(), kStatusBox) > full; }))
        << StatusInkEnd(Shot(), kStatusBox);
    // nginx and its worker stop answering; they go on before the server ends.
    const kxtest::StoppedServer stopped(server->Pid());
    // "D '1.zip'  1.2 MB / 30.0 MB  W": shorter, once 5 s have passed without a byte.
    EXPECT_TRUE(WaitFor([&] {
        const int end = StatusInkEnd(Shot(), kStatusBox);
        return end > kStatusBox.left + 60 && end < full - 40;
    })) << StatusInkEnd(Shot(), kStatusBox);
}

// The status line goes where the configuration puts it, and an empty
// rectangle leaves the skin as it is.
TEST_F(Window, TheStatusLineGoesWhereConfigured) {
    constexpr Box kMoved{225, 8, 375, 20}; // 150, 5, 100, 8 in dialog units
    struct Case {
        const char* rect;
        bool atDefault, atMoved;
    } cases[] = {{"-", true, false}, {"150,5,100,8", false, true}, {"", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rect);
        Configure("None", {{"StatusLine", c.rect}});
        Launch("60000"); // the run holds at "Checking"
        ASSERT_TRUE(FindWindow());
        ASSERT_TRUE(WaitFor([&] { return CaptionSpan(Shot(), kCloseBox).first >= 0; }));
        if (c.atDefault || c.atMoved) {
            EXPECT_TRUE(WaitFor(
                [&] { return StatusInkEnd(Shot(), c.atDefault ? kStatusBox : kMoved) > 0; }));
        }
        const Screen s = Shot();
        EXPECT_EQ(StatusInkEnd(s, kStatusBox) > 0, c.atDefault);
        EXPECT_EQ(StatusInkEnd(s, kMoved) > 0, c.atMoved);
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
        launcher = -1;
    }
}

// With Auto start ticked, a repair asked for during the update is carried
// out before the game starts.
TEST_F(WindowRepair, AutoStartRepairsBeforeTheGame) {
    kxtest::WriteFile(root / "install/updater.option.xml",
                      "<Option DirectlyRun=\"1\" WindowMode=\"0\"/>");
    Launch("8000");
    ASSERT_TRUE(FindWindow());
    PressRepairKey();
    ASSERT_TRUE(WaitFor([&] { return StderrHas("RepairIntact"); }, 60))
        << kxtest::ReadFile(root / "stderr.txt");
    EXPECT_FALSE(kxtest::Exists(root / "install/game-started.txt"));
    ASSERT_TRUE(Answer("Return"));
    EXPECT_EQ(WaitExit(30), 0);
    EXPECT_TRUE(kxtest::WaitForFile(root / "install/game-started.txt", 20));
}

// A background of one pixel fills the window edge to edge: the stretched
// image's edges are padded, not faded into transparency.
TEST_F(Window, ASmallBackgroundFillsTheWindow) {
    ASSERT_EQ(kxtest::Run({"/usr/bin/convert", "-size", "1x1", "xc:#a03020",
                           root / "install/release/res/background.jpg"})
                  .exitCode,
              0);
    Configure("None", {{"StatusLine", ""}});
    Launch("60000");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] { return CaptionSpan(Shot(), kCloseBox).first >= 0; }));
    const Screen s = Shot();
    for (auto [x, y] : {std::pair{1, 1}, {564, 1}, {283, 200}, {1, 504}, {300, 504}}) {
        const Rgb c = At(s, x, y);
        EXPECT_TRUE(Near(c, 160, 48, 32))
            << x << "," << y << ": " << c.r << "," << c.g << "," << c.b;
    }
}

// A caption far too long for its button is not shrunk out of sight: it keeps
// a readable size and is cut with an ellipsis inside the button.
TEST_F(Window, ALongCaptionKeepsAReadableSize) {
    Configure("None", {{"Cancel", "Отменить обновление сейчас и начать его потом заново"}});
    Launch("60000");
    ASSERT_TRUE(FindWindow());
    MoveTo(60, 60);
    ASSERT_TRUE(WaitFor([&] { return CaptionSpan(Shot(), kExecuteBox).first >= 0; }));
    const Screen s = Shot();
    auto [first, last] = CaptionSpan(s, kExecuteBox);
    EXPECT_GE(first - kExecuteBox.left, 3);
    EXPECT_GE(kExecuteBox.right - 1 - last, 3);
    int top = kExecuteBox.bottom, bottom = kExecuteBox.top;
    for (int x = first; x <= last; ++x)
        for (int y = kExecuteBox.top + 2; y < kExecuteBox.bottom - 2; ++y)
            if (IsText(At(s, x, y))) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    EXPECT_GE(bottom - top + 1, 7)
        << "the caption's letters are " << bottom - top + 1 << " px high";
}

// A repair that fails at once (the server is gone) leaves both bars full:
// empty ones under Start would read as nothing installed.
TEST_F(WindowRepair, AFailedRepairLeavesTheBarsFull) {
    Launch("0");
    ASSERT_TRUE(FindWindow());
    ASSERT_TRUE(WaitFor([&] { return Revision() == "1"; }))
        << kxtest::ReadFile(root / "stderr.txt");
    server.reset();
    PressRepairKey();
    ASSERT_TRUE(WaitFor([&] { return StderrHas("RepairFailed") || StderrHas("RepairReinstall"); }))
        << kxtest::ReadFile(root / "stderr.txt");
    EXPECT_TRUE(WaitFor([&] {
        const Screen s = Shot();
        return BarFullAt(At(s, kTotalBar.right - 2, kTotalBar.CenterY())) &&
               BarFullAt(At(s, kCurrentBar.right - 2, kCurrentBar.CenterY()));
    }));
}

} // namespace
