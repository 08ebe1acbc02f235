// The terminal front end on a pseudo-terminal of the test's own.
#include "ui/TerminalFrontEnd.h"
#include "updater/run/UpdateRun.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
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

} // namespace
