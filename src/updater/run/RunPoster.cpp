/*
 * Turns the run's status and progress into messages posted to a front-end window, with one mutex
 * guarding the last posted values and the transfer state. PostCount records byte counts with tick
 * stamps; Transfer snapshots them and derives speed and time left; DescribeTransfer puts the
 * figures into words. A changed status line clears the transfer, so BeginTransfer has to follow
 * SetStatus. Messages are posted after the lock is released.
 */
#include "updater/run/RunPoster.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cstdio>

std::string SizeText(uint64_t bytes) {
    char text[32];
    // Counts of 1048576 bytes or more show in MB and smaller ones in kB, with one decimal: 3145728
    // gives "3.0 MB", 1536 gives "1.5 kB".
    if (bytes >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1024.0);
    return text;
}

TransferText DescribeTransfer(const TransferFigures& figures, const std::string& waiting) {
    TransferText text;
    // An inactive transfer leaves every text empty.
    if (!figures.active)
        return text;
    if (figures.total > 0)
        text.bytes = SizeText(figures.done) + " / " + SizeText(figures.total);
    // Past the silence limit, only the byte text and the waiting text are filled; speed stays
    // empty even when a cap is set.
    if (figures.quietMs >= kQuietMs) {
        text.time = waiting;
        return text;
    }
    if (figures.bytesPerSecond > 0)
        text.speed = text.measured = SizeText(static_cast<uint64_t>(figures.bytesPerSecond)) + "/s";
    if (figures.rateLimit != 0) {
        const std::string limit = "limit " + SizeText(figures.rateLimit) + "/s";
        // With a measured "1.9 MB/s" and a cap of 2097152, this gives "1.9 MB/s (limit 2.0 MB/s)";
        // before any measurement, "limit 2.0 MB/s" alone.
        text.speed = text.speed.empty() ? limit : text.speed + " (" + limit + ")";
    }
    if (figures.secondsLeft)
        text.time = TimeLeftText(*figures.secondsLeft);
    return text;
}

std::string TimeLeftText(uint64_t seconds) {
    char text[48];
    // 3725 seconds give "1:02:05 left"; 66 give "1:06 left".
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02u:%02u left",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60),
                      static_cast<unsigned>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u left", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    return text;
}

void CRunPoster::SetStatus(const std::string& first, const std::string& second) {
    const std::string line = second.empty() ? first : first + " '" + second + "'";
    {
        std::lock_guard lock(m_lock);
        // A repeated line posts nothing and leaves the transfer alone; a new line also clears the
        // figures of the previous step.
        if (line == m_status)
            return;
        m_status = line;
        m_transfer = {};
    }
    m_window.PostMessage(kMsgStatus, 0, 0);
}

std::string CRunPoster::StatusText() {
    std::lock_guard lock(m_lock);
    return m_status;
}

void CRunPoster::BeginTransfer() {
    std::lock_guard lock(m_lock);
    m_transfer = {};
    m_transfer.active = true;
    // Both ticks start now, so quietMs counts from the start until the first byte arrives.
    m_transferStartTick = m_lastByteTick = nym::GetTickCount();
    m_transferStartBytes = 0;
}

void CRunPoster::SetRateLimit(uint64_t bytesPerSecond) {
    std::lock_guard lock(m_lock);
    m_rateLimit = bytesPerSecond;
}

TransferFigures CRunPoster::Transfer() {
    std::lock_guard lock(m_lock);
    TransferFigures figures = m_transfer;
    if (!figures.active)
        return figures;
    figures.rateLimit = m_rateLimit;
    const uint64_t now = nym::GetTickCount();
    figures.quietMs = now - m_lastByteTick;
    // Measured over the transfer so far (a resumed file's bytes on disk
    // excluded), and only once there is something to measure.
    const uint64_t elapsed = now - m_transferStartTick;
    // The min keeps the difference from wrapping if done is below the starting bytes. A file
    // resumed at 40 MB that is now at 50 MB has moved 10 MB.
    const uint64_t moved = figures.done - std::min(figures.done, m_transferStartBytes);
    // For example, 2000000 bytes moved in 4000 ms give 500000 B/s; with 4000000 bytes still to go,
    // that is 8 seconds left.
    if (elapsed >= 1000 && moved > 0) {
        figures.bytesPerSecond = static_cast<double>(moved) * 1000.0 / static_cast<double>(elapsed);
        // No time left is given when done exceeds total, since the subtraction would wrap.
        if (figures.total >= figures.done)
            figures.secondsLeft = static_cast<uint64_t>(
                static_cast<double>(figures.total - figures.done) / figures.bytesPerSecond);
    }
    return figures;
}

void CRunPoster::SetCurrentProgress(uint64_t done, uint64_t total) {
    // Integer division rounds down, so 999 of 1000 posts 99.
    PostCurrentPercent((done == 0 || total == 0) ? 0 : done * 100 / total);
}

void CRunPoster::PostCurrentPercent(uint64_t percent) {
    {
        std::lock_guard lock(m_lock);
        // The last value starts at ~0, so the first percent is always posted.
        if (percent == m_lastCurrent)
            return;
        m_lastCurrent = percent;
    }
    m_window.PostMessage(kMsgCurrentPercent, static_cast<uintptr_t>(percent), 0);
}

void CRunPoster::PostTotalPercent(int percent) {
    {
        std::lock_guard lock(m_lock);
        if (static_cast<uint64_t>(percent) == m_lastTotal)
            return;
        m_lastTotal = static_cast<uint64_t>(percent);
    }
    m_window.PostMessage(kMsgTotalPercent, static_cast<uintptr_t>(percent), 0);
}

void CRunPoster::PostCount(uint64_t first, uint64_t second, nym::IProgress::Unit unit) {
    {
        std::lock_guard lock(m_lock);
        if (unit == nym::IProgress::Unit::bytes && m_transfer.active) {
            // A changed total or a count going backwards restarts the timing, and bytes already
            // present count as the new start rather than as speed.
            if (m_transfer.total != second || first < m_transfer.done) {
                // Another file of the transfer, or one resumed: timed anew.
                m_transferStartTick = nym::GetTickCount();
                m_transferStartBytes = first;
            }
            // The silence clock is reset only when the count actually moves.
            if (first != m_transfer.done)
                m_lastByteTick = nym::GetTickCount();
            m_transfer.done = first;
            m_transfer.total = second;
        }
        // The transfer figures are updated above even when the post is skipped here, and a change
        // of the second value alone posts nothing.
        if (first == m_lastPairFirst)
            return;
        m_lastPairFirst = first;
    }
    // Other units post nothing, though they still update the shared last value.
    if (unit == nym::IProgress::Unit::bytes || unit == nym::IProgress::Unit::entries)
        m_window.PostMessage(unit == nym::IProgress::Unit::bytes ? kMsgBytes : kMsgEntries,
                             static_cast<uintptr_t>(first), static_cast<intptr_t>(second));
}

uintptr_t CRunPoster::TextParam(const std::string& text) {
    std::lock_guard lock(m_lock);
    // The set stores equal texts in one node, so posting the same text again hands out the same
    // address.
    return reinterpret_cast<uintptr_t>(&*m_texts.insert(text).first);
}

void CRunPoster::PostText(RunMessage id, const std::string& text) {
    m_window.PostMessage(id, TextParam(text), 0);
}
