// kestrane-updater: the launcher the player starts instead of the game.
#include "FrontEnd.h"
#include "UpdaterApp.h"
#include "ui/TerminalFrontEnd.h"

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
                "  --help      show this text\n"
                "  --version   show the launcher's version\n");
}

bool RunTerminal(CUpdaterApp&) {
    std::fprintf(stderr, "kestrane-updater: start-up complete; the update run is not available "
                         "in this build yet.\n");
    return true;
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
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }

    CTerminalFrontEnd terminal;
    SetFrontEnd(&terminal);
    CUpdaterApp app;
    app.InitInstance(commandLine, RunTerminal);
    return app.ExitInstance();
}
