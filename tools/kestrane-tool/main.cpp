// kestrane-tool: command-line access to the launcher's archive layers.
#include "Commands.h"

#include <cstdio>

namespace {

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "Usage:\n"
                 "  kestrane-tool zip list ARCHIVE\n"
                 "  kestrane-tool zip test ARCHIVE [--password PW]\n"
                 "  kestrane-tool zip extract ARCHIVE FOLDER [--password PW]\n"
                 "  kestrane-tool fetch URL FILE [--resume]\n"
                 "  kestrane-tool qar list PACK\n"
                 "  kestrane-tool qar cat PACK NAME\n"
                 "  kestrane-tool qar create PACK FOLDER\n"
                 "  kestrane-tool qar extract PACK FOLDER\n"
                 "  kestrane-tool keygen PUBLIC SECRET [--no-password]\n"
                 "  kestrane-tool sign FILE --key SECRET [--expires DAYS]\n"
                 "\n"
                 "A split archive is named by its last volume, the .zip file.\n"
                 "Exit status: 0 success, 1 usage error, 2 zip error, 3 file error,\n"
                 "4 no such entry (qar cat); fetch: 0 when the file is complete, 1 otherwise.\n");
}

} // namespace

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

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        PrintUsage(args.empty() ? stderr : stdout);
        return args.empty() ? kExitFailed : kExitOk;
    }
    const std::string command = args[0];
    args.erase(args.begin());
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
    if (status == kUsage) {
        PrintUsage(stderr);
        return kExitFailed;
    }
    return status;
}
