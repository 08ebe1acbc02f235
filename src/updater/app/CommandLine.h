// The launcher's command line: the options it knows, and whether what was
// given makes sense. GTK takes its own options out before this is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CommandLine {
    enum class Request { run, help, version };
    Request request = Request::run;
    bool optimize = false;
    bool verify = false;
    bool repair = false;
    // --limit-rate RATE (bytes per second), and --save to keep it for the
    // next starts.
    std::optional<uint64_t> limitRate;
    bool saveLimitRate = false;
    // What start-up sees: everything but --optimize, --verify, --repair,
    // --limit-rate with its rate and --save, joined with blanks (the -steam
    // switch counts only when it stands alone).
    std::string startUp;
    // Why the command line makes no sense (an unknown option, a repeated one,
    // work that cannot be combined); empty when it does. Only the terminal
    // refuses such a line: the window ignores what it does not know.
    std::string error;
};

// --help and --version win wherever they stand, over any error.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text --help prints.
const char* UsageText();
