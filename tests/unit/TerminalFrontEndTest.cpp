// The terminal front end on a pseudo-terminal of the test's own.
#include "ui/TerminalFrontEnd.h"
#include "ui/ProgressLine.h"
#include "updater/run/UpdateRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

// A result line printed while the bar is shown (standard output and error
// on one terminal) stands on a line of its own, not after the bar.
TEST(TerminalFrontEnd, AResultLineClearsTheBarFirst) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    {
        CTerminalFrontEnd terminal;
        CUpdateRun run(terminal.Queue());
        terminal.ShowWork(run.Poster(), [&] {
            run.SetStatus("Checking", "");
            run.SetCurrentProgress(50, 100);
            // The front end's loop draws the bar meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            terminal.PrintLine("repaired: a.txt");
            return 0;
        });
    }
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(master);

    EXPECT_NE(out.find("[############------------]  50%"), std::string::npos) << out;
    // What the terminal shows of the result's line: what follows its last clearing.
    std::istringstream lines(out);
    int results = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("repaired:") == std::string::npos)
            continue;
        ++results;
        const size_t cleared = line.rfind("\033[K");
        const std::string shown = cleared == std::string::npos ? line : line.substr(cleared + 3);
        EXPECT_EQ(shown.substr(0, shown.find('\r')), "repaired: a.txt") << out;
    }
    EXPECT_EQ(results, 1) << out;
}

size_t Columns(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// What a download shows, fitted to terminals from wide to absurdly narrow:
// never wider than the terminal less its last column, fields given up in
// order, the percentages kept longest.
TEST(ProgressLine, FitsTheWidthGivingUpFieldsInOrder) {
    ProgressLineParts parts;
    parts.status = "Downloading '2.zip'";
    parts.current = 7;
    parts.total = 3;
    parts.bytes = "10.1 MB / 143.8 MB";
    parts.speed = "2.0 MB/s";
    parts.left = "1:06 left";
    const std::pair<size_t, const char*> cases[] = {
        {200, "Downloading '2.zip' [#-----------------------]   7%  10.1 MB / 143.8 MB  2.0 MB/s  "
              "1:06 left  total   3%"},
        {100, "Downloading '2.zip' [----------]   7%  10.1 MB / 143.8 MB  2.0 MB/s  1:06 left  "
              "total   3%"},
        {80, "Downloading '2.zip' [----------]   7%  1:06 left  total   3%"},
        {50, "Downloading '2.zip' [----------]   7%  total   3%"},
        {40, "Downloading '2.zip'   7%  total   3%"},
        {30, "Downloading…   7%  total   3%"},
        {20, "D…   7%  total   3%"},
        {10, "   7%  t…"},
    };
    for (const auto& [columns, expected] : cases)
        EXPECT_EQ(FitProgressLine(parts, columns), expected) << columns;
    // Letters of several bytes count as one column and are never cut apart.
    parts.status = "Wird heruntergeladen 'größere-änderung.zip'";
    for (size_t columns = 1; columns < 120; ++columns) {
        const std::string line = FitProgressLine(parts, columns);
        EXPECT_LE(Columns(line), columns - 1) << line;
        EXPECT_EQ(line.find("\xC3\xE2"), std::string::npos) << line;
        EXPECT_TRUE(line.empty() || (line.back() & 0xC0) != 0xC0) << line;
    }
}

// A download cap stands beside the speed, alone until the speed is known,
// and gives way with it to the server's silence.
TEST(TransferText, TheCapStandsBesideTheSpeed) {
    const struct {
        double speed;
        uint64_t cap, quietMs;
        const char* shown;
    } cases[] = {
        {1992294, 2097152, 0, "1.9 MB/s (limit 2.0 MB/s)"},
        {0, 512000, 0, "limit 500.0 kB/s"},
        {1992294, 0, 0, "1.9 MB/s"},
        {1992294, 2097152, kQuietMs, ""},
    };
    for (const auto& c : cases) {
        TransferFigures figures;
        figures.active = true;
        figures.done = 1000;
        figures.total = 2000;
        figures.bytesPerSecond = c.speed;
        figures.rateLimit = c.cap;
        figures.quietMs = c.quietMs;
        EXPECT_EQ(DescribeTransfer(figures, "waiting").speed, c.shown);
    }
}

// The line the front end draws follows the terminal's width, also when the
// player resizes it during the run.
TEST(TerminalFrontEnd, TheProgressLineFollowsTheTerminalsWidth) {
    winsize narrow{};
    narrow.ws_row = 24;
    narrow.ws_col = 40;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &narrow), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buffer[4096];
    const auto readUntil = [&](const std::string& text) {
        for (int i = 0; i < 1000 && out.find(text) == std::string::npos; ++i) {
            for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
                out.append(buffer, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out.find(text) != std::string::npos;
    };
    std::fflush(stderr);
    const int savedErr = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    bool narrowDrawn = false, wideDrawn = false;
    {
        CTerminalFrontEnd terminal;
        CUpdateRun run(terminal.Queue());
        terminal.ShowWork(run.Poster(), [&] {
            run.SetStatus("Downloading", "a-patch-with-a-rather-long-name.zip");
            run.Poster().PostCount(1 << 20, 100 << 20, nym::IProgress::Unit::bytes);
            run.SetCurrentProgress(30, 100);
            narrowDrawn = readUntil(" 30%");
            winsize wide = narrow;
            wide.ws_col = 100;
            ioctl(master, TIOCSWINSZ, &wide);
            run.Poster().PostCount(2 << 20, 100 << 20, nym::IProgress::Unit::bytes);
            run.SetCurrentProgress(60, 100);
            wideDrawn = readUntil(" 60%");
            return 0;
        });
    }
    std::fflush(stderr);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(slave);
    readUntil("\xFF"); // what is still on its way
    close(master);
    ASSERT_TRUE(narrowDrawn && wideDrawn) << out;

    // Each refresh: what follows a clearing of the line, up to the next one.
    size_t narrowLines = 0, wideLines = 0;
    for (size_t at = out.find("\r\033[K"); at != std::string::npos;) {
        const size_t from = at + 4;
        at = out.find("\r\033[K", from);
        std::string shown = out.substr(from, at == std::string::npos ? at : at - from);
        shown = shown.substr(0, shown.find_first_of("\r\n"));
        if (shown.find(" 30%") != std::string::npos) {
            ++narrowLines;
            EXPECT_LE(Columns(shown), 39u) << shown;
        }
        if (shown.find(" 60%") != std::string::npos) {
            ++wideLines;
            EXPECT_LE(Columns(shown), 99u) << shown;
            // The room the wider terminal gives is used: the whole name shows.
            EXPECT_NE(shown.find("Downloading 'a-patch-with-a-rather-long-name.zip'"),
                      std::string::npos)
                << shown;
        }
    }
    EXPECT_GT(narrowLines, 0u) << out;
    EXPECT_GT(wideLines, 0u) << out;
}

} // namespace
