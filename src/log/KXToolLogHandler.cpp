/*
 * Keeps the launcher's log lines in a fixed ring of kSlots slots, each line stamped with local
 * time and level. Store is the only writer, overwriting the oldest slot once the ring has wrapped.
 * The Get and Copy methods read the slots oldest first and skip empty ones. The handler's
 * recursive lock lets OnAssert and OnDataError hold it while Store takes it again.
 */
#include "KXToolLogHandler.h"

#include "platform/Clock.h"

#include <cstdio>
#include <cstring>

namespace nymLog {

// Every call makes this handler current again, replacing any other handler set since.
KXToolLogHandler* KXToolLogHandler::Instance() {
    static KXToolLogHandler handler;
    SetCurrentHandler(&handler);
    return &handler;
}

std::string KXToolLogHandler::FullText(const LogRecord& r) {
    std::string text;
    if (r.hasPosition)
        text += r.sourceName + "(" + std::to_string(r.sourceLine) + "): ";
    if (r.hasCategory)
        text += "[" + r.category + "] ";
    return text + r.message;
}

void KXToolLogHandler::OnError(const LogRecord& r) {
    Store("Error", FullText(r));
}

void KXToolLogHandler::OnAssert(const LogRecord& r) {
    std::lock_guard lock(m_lock);
    if (m_messageBox)
        m_messageBox(r.message, "Assert");
    Store("Assert", r.message);
}

void KXToolLogHandler::OnDataError(const LogRecord& r) {
    std::lock_guard lock(m_lock);
    if (m_messageBox)
        m_messageBox(r.message, "DataError");
    if (m_postQuit)
        m_postQuit(0);
    Store("DataError", r.message);
}

void KXToolLogHandler::Store(const char* levelName, const std::string& text) {
    std::lock_guard lock(m_lock);
    const nym::LocalTime t = nym::GetLocalTime();
    // snprintf cuts a line to kLineSize - 1 characters.
    std::snprintf(m_ring[m_next], kLineSize, "%4d/%.2d/%.2d [%.2d:%.2d:%.2d] (%s) %s", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, levelName, text.c_str());
    // After the 500th store m_next is 0 again, and from then on the oldest line sits at m_next.
    if (++m_next == kSlots) {
        m_next = 0;
        m_wrapped = true;
    }
}

std::vector<std::string> KXToolLogHandler::GetRecentLineList() {
    std::lock_guard lock(m_lock);
    std::vector<std::string> lines;
    // Before the ring wraps, the oldest line is in slot 0 and the slots from m_next on are still
    // empty.
    const int first = m_wrapped ? m_next : 0;
    for (int i = 0; i < kSlots; ++i)
        if (const char* line = m_ring[(first + i) % kSlots]; *line)
            lines.emplace_back(line);
    return lines;
}

std::string KXToolLogHandler::GetRecentLines() {
    std::string text;
    for (const std::string& line : GetRecentLineList())
        text += line;
    return text;
}

// Same order as GetRecentLineList, with one byte held for the terminator: with capacity 10 and a
// 12-character first line, 9 characters are copied with no line end, and 9 is returned.
size_t KXToolLogHandler::CopyRecentLines(char* out, size_t capacity) const {
    if (capacity == 0)
        return 0;
    size_t used = 0;
    const int first = m_wrapped ? m_next : 0;
    for (int i = 0; i < kSlots; ++i) {
        const char* line = m_ring[(first + i) % kSlots];
        size_t n = strnlen(line, kLineSize);
        if (n == 0)
            continue;
        if (n > capacity - 1 - used)
            n = capacity - 1 - used;
        std::memcpy(out + used, line, n);
        used += n;
        // One record a line (a ring line is shorter than its slot, so the
        // line end fits the buffer of kSlots slots).
        if (used < capacity - 1)
            out[used++] = '\n';
    }
    out[used] = 0;
    return used;
}

void KXToolLogHandler::ResetForTest() {
    std::lock_guard lock(m_lock);
    // Zeroed slots read as empty, so the readers skip them.
    std::memset(m_ring, 0, sizeof m_ring);
    m_next = 0;
    m_wrapped = false;
}

} // namespace nymLog
