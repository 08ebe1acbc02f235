// What the run shows goes to the front end as posted messages only. The
// poster sends each value once (a percent or count the front end already
// has is not posted again) and keeps every text it posts by address alive
// for as long as the poster lives; the status line is kept as the latest
// value, which the front end reads when told it changed.
#pragma once

#include "platform/MessageQueue.h"
#include "platform/Progress.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// Messages posted to the front end. Text messages carry the address of a
// text in wParam.
enum RunMessage : unsigned {
    kMsgCurrentPercent = 2025,
    kMsgBytes = 2026,
    kMsgEntries = 2027,
    kMsgTotalPercent = 2028,
    kMsgStatus = 2029, // the status line changed: read StatusText
    kMsgCaption = 2030,
    kMsgVersion = 2031,
    kMsgRevision = 2032,
};

// The byte figures of the transfer under way, for whichever front end shows
// them: one reckoning of speed, time left and silence for all of them.
struct TransferFigures {
    bool active = false; // a download or list fetch is under way
    uint64_t done = 0, total = 0;
    double bytesPerSecond = 0; // 0 until it can be measured
    std::optional<uint64_t> secondsLeft;
    uint64_t quietMs = 0;   // since the last byte (or the transfer's start)
    uint64_t rateLimit = 0; // the run's cap in bytes per second; 0: none
};

// "10.1 MB", "512.0 kB": a byte count as players read it.
std::string SizeText(uint64_t bytes);
// "1:06 left" (minutes and seconds; hours when it takes that long).
std::string TimeLeftText(uint64_t seconds);

// A transfer as the window's status line and the terminal's line show it.
struct TransferText {
    std::string bytes, speed;
    std::string measured; // the speed without the cap, for a line short of room
    std::string time;     // the time left, or that the server is waited for
};
// The silence after which the server is said to be waited for.
constexpr uint64_t kQuietMs = 5000;
// The figures in words; after kQuietMs without a byte, waiting in place of
// the speed and the time left, which would only repeat what no longer holds.
// A cap stands beside the speed ("1.9 MB/s (limit 2.0 MB/s)"), alone until
// the speed is known.
TransferText DescribeTransfer(const TransferFigures& figures, const std::string& waiting);

// Also the progress of the rooms' work for whoever runs it without a run
// (the tool): no stop, no status texts of its own.
class CRunPoster : public nym::IProgress {
public:
    explicit CRunPoster(nym::IMessageTarget& window) : m_window(window) {}
    CRunPoster(const CRunPoster&) = delete;
    CRunPoster& operator=(const CRunPoster&) = delete;

    // "first 'second'", or first alone when second is empty.
    void SetStatus(const std::string& first, const std::string& second);
    // The status line as last published.
    std::string StatusText();
    // A transfer from the server begins (after its status line): its bytes
    // are timed from now on, until the next status line.
    void BeginTransfer();
    TransferFigures Transfer();
    // The cap the run's downloads are held to (0: none), shown with the speed.
    void SetRateLimit(uint64_t bytesPerSecond);
    void SetCurrentProgress(uint64_t done, uint64_t total);
    void PostCurrentPercent(uint64_t percent);
    void PostTotalPercent(int percent);
    // A byte or entry count; one last value is shared by both kinds.
    void PostCount(uint64_t first, uint64_t second, nym::IProgress::Unit unit);
    void Total(int percent) override { PostTotalPercent(percent); }
    void Current(uint64_t done, uint64_t total) override { SetCurrentProgress(done, total); }
    void Counted(uint64_t done, uint64_t total, Unit unit) override {
        PostCount(done, total, unit);
    }

    // Text messages: the caption, the version, the revision.
    void PostText(RunMessage id, const std::string& text);
    // The wParam of a text message, for a front end that hands one to itself.
    uintptr_t TextParam(const std::string& text);

private:
    nym::IMessageTarget& m_window;
    std::mutex m_lock;
    uint64_t m_lastCurrent = ~0ull;
    uint64_t m_lastTotal = ~0ull;
    uint64_t m_lastPairFirst = ~0ull;
    std::string m_status;
    TransferFigures m_transfer;
    uint64_t m_transferStartTick = 0;
    uint64_t m_transferStartBytes = 0;
    uint64_t m_lastByteTick = 0;
    uint64_t m_rateLimit = 0;
    std::set<std::string> m_texts; // every text posted; nodes never move
};
