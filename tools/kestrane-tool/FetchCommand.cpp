// kestrane-tool fetch URL FILE [--resume [--require-ranges]] [--limit-rate
// RATE]: one download exactly as the launcher makes it (8192-byte blocks, the same retry
// allowances), saying how each resumed request was answered.
#include "Commands.h"
#include "log/KXToolLogHandler.h"
#include "platform/File.h"
#include "platform/Http.h"
#include "ui/TerminalFrontEnd.h"
#include "updater/fetch/Sources.h"
#include "updater/run/RunPoster.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// What a resumed request came to, in the user's words.
std::string Describe(const DownloadStart& start) {
    switch (start.kind) {
    case DownloadStart::Kind::resumed:
        return "resumed at byte " + std::to_string(start.at);
    case DownloadStart::Kind::rangeIgnored:
        return "server ignored the range, fetched whole";
    case DownloadStart::Kind::complete:
        return "already complete";
    case DownloadStart::Kind::startedOver:
        return "the server refused the range (the file on disk is longer than the server's, "
               "or it gave no length): asked for the whole file";
    case DownloadStart::Kind::rangeRefused:
        return "the server refused a range within its file (416 for " + std::to_string(start.at) +
               " bytes on disk): asked for the whole file";
    case DownloadStart::Kind::whole:
        return "nothing on disk to resume: fetched whole (no range asked)";
    }
    // An empty string is not printed by the caller.
    return {};
}

} // namespace

// Options may appear anywhere and are removed from a copy of the arguments, leaving URL and FILE
// in order.
int FetchCommand(const Args& given) {
    Args args = given;
    bool resume = false, requireRanges = false;
    uint64_t rateLimit = 0;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--limit-rate") {
            if (it + 1 == args.end() || !nym::ParseRateLimit(it[1], &rateLimit)) {
                std::fprintf(stderr, "--limit-rate %s: not a rate: %s\n",
                             it + 1 == args.end() ? "(none)" : it[1].c_str(), nym::kRateLimitForm);
                return kExitFailed;
            }
            // Removes the option together with its value, and erase's result keeps the loop's
            // iterator valid.
            it = args.erase(it, it + 2);
        } else if (*it == "--resume" || *it == "--require-ranges") {
            (*it == "--resume" ? resume : requireRanges) = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    // Exactly URL and FILE must remain once the options are gone, or the usage status is returned.
    if (args.size() != 2)
        return kUsage;
    if (requireRanges && !resume) {
        std::fprintf(stderr, "--require-ranges: only with --resume\n");
        return kExitFailed;
    }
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
    // The port is always written out, and the path is passed on its own to DownloadFile.
    const std::string base = url.scheme + "://" + url.host + ":" + std::to_string(url.port) + "/";
    sources.Open(base, "", kDownloadBlockSize, kDefaultLowSpeed, rateLimit);
    poster.SetRateLimit(rateLimit);
    poster.SetStatus("Downloading", nym::BaseName(args[1]));
    poster.BeginTransfer();
    std::vector<DownloadStart> starts;
    const int result = terminal.ShowWork(poster, [&] {
        // Time-outs within the allowances are retried at once, resuming.
        for (bool again = resume;; again = true) {
            const FetchResult r = sources.DownloadFile(url.path, args[1], again);
            if (again)
                starts.push_back(sources.LastStart());
            // Any result other than retry ends the loop and becomes ShowWork's result.
            if (r != FetchResult::retry)
                return static_cast<int>(r);
        }
    });
    // Ranges held only where one was asked for and answered: a fetch that
    // asked for none cannot say the server honours them.
    bool ignored = false, untried = !starts.empty();
    for (const DownloadStart& start : starts) {
        // Latches: a single ignored or refused range among several attempts is enough.
        ignored = ignored || start.kind == DownloadStart::Kind::rangeIgnored ||
                  start.kind == DownloadStart::Kind::rangeRefused;
        untried = untried && start.kind == DownloadStart::Kind::whole;
        if (const std::string said = Describe(start); !said.empty())
            std::fprintf(stderr, "%s\n", said.c_str());
    }
    // These checks run even when the download succeeded: a complete file still fails without proof
    // of range support.
    if (requireRanges && ignored) {
        std::fprintf(stderr, "the server does not honour byte ranges (--require-ranges)\n");
        return kExitFailed;
    }
    if (requireRanges && untried) {
        std::fprintf(stderr, "no range was asked, so none was checked (--require-ranges needs "
                             "part of the file on disk)\n");
        return kExitFailed;
    }
    // nothingNew counts as success, like received.
    if (result == static_cast<int>(FetchResult::received) ||
        result == static_cast<int>(FetchResult::nothingNew))
        return kExitOk;
    // On failure, the logger's recent lines are the only account of why.
    for (const std::string& line : log->GetRecentLineList())
        std::fprintf(stderr, "%s\n", line.c_str());
    return kExitFailed;
}
