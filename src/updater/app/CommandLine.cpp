#include "updater/app/CommandLine.h"

#include "updater/app/UpdaterApp.h"

#include <strings.h>

const char* UsageText() {
    return "Usage: kestrane-updater [-steam] [--optimize | --verify | --repair]\n"
           "       kestrane-updater --help | --version\n"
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
           "  --version   show the launcher's version\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool steam = false;
    int work = 0; // how many of --optimize, --verify and --repair were given
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "--version") {
            line.request =
                argument == "--help" ? CommandLine::Request::help : CommandLine::Request::version;
            return line;
        }
    }
    for (const std::string& argument : arguments) {
        bool* flag = argument == "--optimize" ? &line.optimize
                     : argument == "--verify" ? &line.verify
                     : argument == "--repair" ? &line.repair
                                              : nullptr;
        if (flag || CUpdaterApp::IsSteamSwitch(argument)) {
            bool& seen = flag ? *flag : steam;
            if (seen && line.error.empty())
                line.error = "'" + argument + "' is given twice";
            seen = true;
            work += flag ? 1 : 0;
        } else if (line.error.empty()) {
            line.error = "unknown option '" + argument + "'";
        }
        if (flag)
            continue;
        if (!line.startUp.empty())
            line.startUp += ' ';
        line.startUp += argument;
    }
    if (work > 1 && line.error.empty())
        line.error = "--optimize, --verify and --repair cannot be combined";
    return line;
}
