/*
 * Turns the launcher's arguments into a CommandLine and supplies the help text. A first pass looks
 * only for --help or --version and returns at once, so they win over any error. A second pass
 * records each option and keeps just the first error met. Anything other than the work options,
 * the rate and --save is joined into startUp, including the Steam switch and unknown arguments.
 * Checks across options, such as combined work and --save without a rate, follow the loop.
 */
#include "updater/app/CommandLine.h"

#include "platform/Http.h"
#include "updater/app/UpdaterApp.h"

#include <strings.h>

const char* UsageText() {
    return "Usage: kestrane-updater [-steam] [--optimize | --verify | --repair]\n"
           "                        [--limit-rate RATE [--save]]\n"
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
           "  --limit-rate RATE\n"
           "              download at most RATE bytes per second: digits, or digits\n"
           "              followed by K (1024 bytes) or M (1048576 bytes), such as\n"
           "              500K or 2M; at least 1K, or 0 for no limit. For this run\n"
           "              only, over the saved limit and the publisher's\n"
           "  --save      with --limit-rate: also keep the limit for the next starts\n"
           "              (in updater.option.xml)\n"
           "  --help      show this text\n"
           "  --version   show the launcher's version\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool steam = false, rateSeen = false;
    int work = 0; // how many of --optimize, --verify and --repair were given
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "--version") {
            line.request =
                argument == "--help" ? CommandLine::Request::help : CommandLine::Request::version;
            return line;
        }
    }
    // Keeps the first error; later ones are dropped.
    const auto refuse = [&line](std::string why) {
        if (line.error.empty())
            line.error = std::move(why);
    };
    for (size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (argument == "--limit-rate" || argument.starts_with("--limit-rate=")) {
            const bool joined = argument != "--limit-rate";
            // The separate form at the end of the list has no rate to take.
            if (!joined && at + 1 == arguments.size()) {
                refuse("--limit-rate needs a rate (such as 500K or 2M)");
                continue;
            }
            // 13 is the length of "--limit-rate=", so "--limit-rate=2M" gives "2M"; the separate
            // form consumes the next argument whatever it looks like.
            const std::string rate = joined ? argument.substr(13) : arguments[++at];
            uint64_t bytesPerSecond = 0;
            if (rateSeen)
                refuse("'--limit-rate' is given twice");
            else if (!nym::ParseRateLimit(rate, &bytesPerSecond))
                refuse("--limit-rate '" + rate + "' is not a rate: " + nym::kRateLimitForm);
            else
                line.limitRate = bytesPerSecond;
            // Set even when the rate was refused, so a second --limit-rate reports the repeat.
            rateSeen = true;
            continue;
        }
        if (argument == "--save") {
            if (line.saveLimitRate)
                refuse("'--save' is given twice");
            line.saveLimitRate = true;
            continue;
        }
        bool* flag = argument == "--optimize" ? &line.optimize
                     : argument == "--verify" ? &line.verify
                     : argument == "--repair" ? &line.repair
                                              : nullptr;
        // A work flag or the Steam switch; the Steam switch counts through the local steam flag,
        // since the CommandLine has no field for it.
        if (flag || CUpdaterApp::IsSteamSwitch(argument)) {
            bool& seen = flag ? *flag : steam;
            if (seen && line.error.empty())
                line.error = "'" + argument + "' is given twice";
            seen = true;
            // Only work flags count toward the combination check.
            work += flag ? 1 : 0;
        } else if (line.error.empty()) {
            line.error = "unknown option '" + argument + "'";
        }
        // The Steam switch and unknown arguments fall through and are passed on in startUp.
        if (flag)
            continue;
        if (!line.startUp.empty())
            line.startUp += ' ';
        line.startUp += argument;
    }
    // Any two work options fail: "--verify --repair" gives work 2.
    if (work > 1 && line.error.empty())
        line.error = "--optimize, --verify and --repair cannot be combined";
    // A refused rate also leaves limitRate empty, but refuse keeps the earlier rate error.
    if (line.saveLimitRate && !line.limitRate)
        refuse("--save keeps a --limit-rate: give one");
    return line;
}
