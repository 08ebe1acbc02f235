// kestrane-updater: the launcher the player starts instead of the game.
#include "platform/Process.h"
#include "ui/TerminalFrontEnd.h"
#include "ui/WindowFrontEnd.h"
#include "updater/app/CommandLine.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Option.h"
#include "updater/app/UpdaterApp.h"
#include "updater/run/UpdateRun.h"
#include "updater/run/VerifyRun.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const auto arguments = [&argc, &argv] {
        return std::vector<std::string>(argv + 1, argv + argc);
    };
    if (const CommandLine asked = ParseCommandLine(arguments());
        asked.request != CommandLine::Request::run) {
        if (asked.request == CommandLine::Request::help)
            std::printf("%s", UsageText());
        else
            std::printf("kestrane-updater %d\n", kLauncherVersion);
        return 0;
    }
    // GTK takes its own options (--display, --class, ...) out of the command
    // line first: what remains is the launcher's.
    const bool windowed = CWindowFrontEnd::Available(&argc, &argv);
    const CommandLine line = ParseCommandLine(arguments());
    const bool optimize = line.optimize, verify = line.verify, repair = line.repair;
    const std::string& commandLine = line.startUp;
    const bool inWindow = windowed && !verify && !repair;
    // Once the option file is read, so that --save keeps the player's flags.
    const auto chooseRate = [&line] {
        if (line.limitRate)
            ChooseRateLimit(*line.limitRate, line.saveLimitRate);
    };
    // At the terminal a line that makes no sense does nothing: a player or a
    // script learns at once instead of after a whole update.
    if (!inWindow && !line.error.empty()) {
        std::fprintf(stderr, "kestrane-updater: %s\n\n%s", line.error.c_str(), UsageText());
        return 1;
    }

    // The window when a display is there, the terminal otherwise; a verify
    // or repair always reports in the terminal.
    if (inWindow) {
        CWindowFrontEnd window;
        SetFrontEnd(&window);
        CUpdaterApp app;
        app.InitInstance(commandLine, [&window, &chooseRate](CUpdaterApp&) {
            chooseRate();
            window.RunMainWindow();
            return true;
        });
        return app.ExitInstance();
    }

    CTerminalFrontEnd terminal;
    SetFrontEnd(&terminal);
    CUpdaterApp app;
    app.InitInstance(commandLine, [&terminal, &chooseRate, optimize, verify, repair](CUpdaterApp&) {
        chooseRate();
        CUpdateRun run(terminal.Queue());
        if (verify || repair) {
            const int status = terminal.ShowWork(
                run.Poster(), [&run, repair] { return VerifyInstallationRun(run, repair); });
            std::fflush(stdout);
            nym::ExitProcess(status);
        }
        terminal.ShowRun(run);
        int status = 0;
        if (optimize)
            status = terminal.ShowOptimization(run) ? 0 : 1;
        // The run thread stays in its idle loop: a complete run ends the process.
        nym::ExitProcess(status);
        return true;
    });
    // The callback ends the process: a return means another launcher holds
    // the installation, which the terminal says (the window ends silently).
    terminal.ShowAndEnd(ConfigText("DuplicatedRunImpossible"), AppTitle(),
                        IFrontEnd::IconExclamation, terminal.FatalExitCode());
}
