// kestrane-updater: the launcher the player starts instead of the game.
#include "platform/Process.h"
#include "ui/TerminalFrontEnd.h"
#include "ui/WindowFrontEnd.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/UpdaterApp.h"
#include "updater/run/UpdateRun.h"
#include "updater/run/VerifyRun.h"

#include <cstdio>
#include <string>

namespace {

void PrintUsage() {
    std::printf("Usage: kestrane-updater [-steam]\n"
                "\n"
                "Checks the patch server named in updater.config.xml (beside this program),\n"
                "brings the installation up to date and starts the game.\n"
                "\n"
                "  -steam      record the game's path under the Steam key\n"
                "  --optimize  rebuild the pack archives after a complete run\n"
                "  --verify    check the installation against its release table\n"
                "              (exit status 0 intact, 1 could not check, 2 damaged)\n"
                "  --repair    verify, then fetch back what is damaged (exit status 0\n"
                "              repaired, 2 damage remains, 3 only a reinstall can mend it)\n"
                "  --help      show this text\n"
                "  --version   show the launcher's version\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        PrintUsage();
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("kestrane-updater %d\n", kLauncherVersion);
        return 0;
    }
    // GTK takes its own options (--display, --class, ...) out of the command
    // line first: what remains is the launcher's.
    const bool windowed = CWindowFrontEnd::Available(&argc, &argv);
    // --optimize asks for the pack archive rebuild after a complete run; it
    // is the terminal's way to ask what the window offers on its background.
    bool optimize = false, verify = false, repair = false;
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--optimize") {
            optimize = true;
            continue;
        }
        if (std::string(argv[i]) == "--verify" || std::string(argv[i]) == "--repair") {
            (std::string(argv[i]) == "--verify" ? verify : repair) = true;
            continue;
        }
        if (!commandLine.empty())
            commandLine += ' ';
        commandLine += argv[i];
    }

    // The window when a display is there, the terminal otherwise; a verify
    // or repair always reports in the terminal.
    if (windowed && !verify && !repair) {
        CWindowFrontEnd window;
        SetFrontEnd(&window);
        CUpdaterApp app;
        app.InitInstance(commandLine, [&window](CUpdaterApp&) {
            window.RunMainWindow();
            return true;
        });
        return app.ExitInstance();
    }

    CTerminalFrontEnd terminal;
    SetFrontEnd(&terminal);
    CUpdaterApp app;
    app.InitInstance(commandLine, [&terminal, optimize, verify, repair](CUpdaterApp&) {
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
    // A verify or repair that did not run (another launcher holds the
    // installation) must not end as if it had found everything intact.
    if (verify || repair) {
        std::fprintf(stderr, "%s\n", ConfigText("DuplicatedRunImpossible").c_str());
        app.ExitInstance();
        return 1;
    }
    return app.ExitInstance();
}
