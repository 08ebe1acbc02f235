// kestrane-tool: command-line access to the launcher's archive layers.
#include "Commands.h"

#include <cstdio>
#include <string>

namespace {

// The one table drives both usage printing and IsCommand, so a command missing here is neither
// listed nor offered per-command help.
struct CommandUsage {
    const char* command;
    const char* lines;
};

// Every command's usage, in the order the full usage lists them.
const CommandUsage kUsages[] = {
    {"zip", "  kestrane-tool zip list ARCHIVE\n"
            "  kestrane-tool zip test ARCHIVE [--password PW]\n"
            "  kestrane-tool zip extract ARCHIVE FOLDER [--password PW]\n"},
    {"fetch", "  kestrane-tool fetch URL FILE [--resume [--require-ranges]] [--limit-rate RATE]\n"},
    {"qar", "  kestrane-tool qar list PACK\n"
            "  kestrane-tool qar cat PACK NAME\n"
            "  kestrane-tool qar create PACK FOLDER\n"
            "  kestrane-tool qar extract PACK FOLDER\n"
            "  kestrane-tool qar merge PACK SOURCE\n"
            "  kestrane-tool qar optimize PACK\n"},
    {"mkpatch", "  kestrane-tool mkpatch OLD NEW SERVER --revision N [--volume-size BYTES]\n"
                "                        [--prepare] [--dry-run] [--full-archive] [--force]\n"
                "                        [--follow-links] [--deltas [--delta-level L]]\n"
                "                        [--sign SECRET [--sign SECRET]... "
                "[--expires DAYS] [--product NAME]]\n"},
    {"release", "  kestrane-tool release SERVER N [--key SECRET]... [--expires DAYS] [--force]\n"},
    {"serve", "  kestrane-tool serve SERVER [--port P]\n"},
    {"keygen", "  kestrane-tool keygen PUBLIC SECRET [--no-password]\n"},
    {"sign", "  kestrane-tool sign FILE --key SECRET [--key SECRET]... [--expires DAYS]\n"},
};

// These notes follow every usage print, whether full or for one command.
const char kNotes[] =
    "\n"
    "A split archive is named by its last volume, the .zip file.\n"
    "A secret key's password comes from a prompt or KESTRANE_KEY_PASSWORD.\n"
    "With several keys, the first one's signature is FILE.minisig, each other's\n"
    "FILE.KEYID.minisig.\n"
    "Exit status: 0 success, 1 usage error, 2 zip error, 3 file error,\n"
    "4 no such entry (qar cat); fetch: 0 when the file is complete, 1 otherwise.\n";

// An empty command prints every entry; a known one prints only its own lines.
void PrintUsage(FILE* out, const std::string& command = "") {
    std::fprintf(out, "Usage:\n");
    for (const CommandUsage& u : kUsages)
        if (command.empty() || command == u.command)
            std::fprintf(out, "%s", u.lines);
    std::fprintf(out, "%s", kNotes);
}

bool IsCommand(const std::string& command) {
    for (const CommandUsage& u : kUsages)
        if (command == u.command)
            return true;
    return false;
}

} // namespace

// Takes the first occurrence of name that has a following argument, as the value, and removes
// both. Example: ["a","--key","k","b"] gives "k" and leaves ["a","b"]. A name in last place is not
// taken and stays as a positional argument.
bool TakeOption(Args& args, const std::string& name, std::string* value) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            *value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return true;
        }
    }
    return false;
}

std::vector<std::string> TakeOptions(Args& args, const std::string& name) {
    std::vector<std::string> values;
    // This repeats until none are left, keeping the given order. Example: --key a --key b gives
    // ["a","b"].
    for (std::string value; TakeOption(args, name, &value);)
        values.push_back(value);
    return values;
}

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    // No arguments prints usage to stderr and fails; an explicit --help prints to stdout and
    // succeeds.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        PrintUsage(args.empty() ? stderr : stdout);
        return args.empty() ? kExitFailed : kExitOk;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    // Per-command help is recognized only as the last argument, and only after a known command.
    if (IsCommand(command) && !args.empty() && (args.back() == "--help" || args.back() == "-h")) {
        PrintUsage(stdout, command);
        return kExitOk;
    }
    // An unknown command keeps kUsage and so gets the full usage.
    int status = kUsage;
    if (command == "zip")
        status = ZipCommand(args);
    else if (command == "qar")
        status = QarCommand(args);
    else if (command == "fetch")
        status = FetchCommand(args);
    else if (command == "mkpatch")
        status = MkpatchCommand(args);
    else if (command == "serve")
        status = ServeCommand(args);
    else if (command == "keygen")
        status = KeygenCommand(args);
    else if (command == "sign")
        status = SignCommand(args);
    else if (command == "release")
        status = ReleaseCommand(args);
    // Commands return kUsage for malformed arguments. It is turned into kExitFailed here after
    // printing usage, so kUsage itself never becomes the exit status.
    if (status == kUsage) {
        PrintUsage(stderr, IsCommand(command) ? command : "");
        return kExitFailed;
    }
    return status;
}
