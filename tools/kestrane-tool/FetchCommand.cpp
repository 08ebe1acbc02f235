// kestrane-tool fetch URL FILE [--resume]: one download exactly as the
// launcher makes it (8192-byte blocks, the same retry allowances).
#include "Commands.h"
#include "log/KXToolLogHandler.h"
#include "platform/File.h"
#include "platform/Http.h"
#include "ui/TerminalFrontEnd.h"
#include "updater/fetch/Sources.h"
#include "updater/run/RunPoster.h"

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
    CRunPoster poster(terminal.Queue());
    CSources sources(poster);
    const std::string base = url.scheme + "://" + url.host + ":" + std::to_string(url.port) + "/";
    sources.Open(base, "");
    poster.SetStatus("Downloading", nym::BaseName(args[1]));
    const int result = terminal.ShowWork(poster, [&] {
        // Time-outs within the allowances are retried at once, resuming.
        for (bool again = resume;; again = true) {
            const FetchResult r = sources.DownloadFile(url.path, args[1], again);
            if (r != FetchResult::retry)
                return static_cast<int>(r);
        }
    });
    if (result == static_cast<int>(FetchResult::received) ||
        result == static_cast<int>(FetchResult::nothingNew))
        return kExitOk;
    for (const std::string& line : log->GetRecentLineList())
        std::fprintf(stderr, "%s\n", line.c_str());
    return kExitFailed;
}
