// kestrane-tool fetch URL FILE [--resume]: one download exactly as the
// launcher makes it (8192-byte blocks, the same retry allowances).
#include "Commands.h"
#include "log/KXToolLogHandler.h"
#include "platform/File.h"
#include "platform/Http.h"
#include "ui/TerminalFrontEnd.h"
#include "updater/run/UpdateRun.h"

#include <cstdio>

int FetchCommand(const Args& given) {
    Args args = given;
    bool resume = false;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--resume") {
            resume = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (args.size() != 2)
        return kUsage;
    nym::CUrl url;
    if (!nym::CUrl::Parse(args[0], &url)) {
        std::fprintf(stderr, "%s: not an http or https address\n", args[0].c_str());
        return kExitFailed;
    }
    auto* log = nymLog::KXToolLogHandler::Instance();
    nymLog::SetLogLevel(nymLog::LevelInfo, "", 1);
    CTerminalFrontEnd terminal;
    SetFrontEnd(&terminal);
    CUpdateRun run(terminal.Queue());
    const std::string base = url.scheme + "://" + url.host + ":" + std::to_string(url.port) + "/";
    run.OpenConnection(base);
    run.SetStatus("Downloading", nym::BaseName(args[1]));
    const int result = terminal.ShowWork(run, [&] {
        // Time-outs within the allowances are retried at once, resuming.
        for (bool again = resume;; again = true) {
            const int r = run.DownloadFile(url.path, args[1], again);
            if (r != CUpdateRun::kRetry)
                return r;
        }
    });
    if (result == CUpdateRun::kReceived || result == CUpdateRun::kNothingNew)
        return kExitOk;
    for (const std::string& line : log->GetRecentLineList())
        std::fprintf(stderr, "%s\n", line.c_str());
    return kExitFailed;
}
