// The launcher's log handler: keeps the last 500 formatted lines in memory
// as the body of a crash report. Nothing is written to disk.
#pragma once

#include "Log.h"

#include <functional>
#include <vector>

namespace nymLog {

class KXToolLogHandler : public ILogHandler {
public:
    static constexpr int kSlots = 500;
    static constexpr size_t kLineSize = kMaxMessage + 1;

    // Creates the one handler on first request and makes it current.
    static KXToolLogHandler* Instance();

    void OnEmergency(const LogRecord& r) override { OnError(r); }
    void OnAlert(const LogRecord& r) override { OnError(r); }
    void OnCritical(const LogRecord& r) override { OnError(r); }
    void OnError(const LogRecord& r) override;
    void OnWarning(const LogRecord& r) override { Store("Warning", r.message); }
    void OnNotice(const LogRecord& r) override { Store("Notice", r.message); }
    void OnInfo(const LogRecord& r) override { Store("Info", r.message); }
    void OnDebug(const LogRecord&) override {}
    void OnNamed(const char*, const LogRecord& r) override { Store("Log", r.message); }
    void OnAssert(const LogRecord& r) override;
    void OnDataError(const LogRecord& r) override;
    void OnExtra(const LogRecord&) override {}

    // The stored lines in age order, run together without separators.
    std::string GetRecentLines();
    // The stored lines in age order, one string each.
    std::vector<std::string> GetRecentLineList();
    // The same into a caller's buffer without locking or allocating, for the
    // crash reporter's signal handler; returns the length written (cut to fit).
    size_t CopyRecentLines(char* out, size_t capacity) const;

    // How the assert and data-error boxes are shown and the quit request made;
    // set by the front end. Without them the boxes are skipped.
    std::function<void(const std::string& text, const char* caption)> m_messageBox;
    std::function<void(int exitCode)> m_postQuit;

    // Empties the ring (for tests; the launcher never clears it).
    void ResetForTest();

    // The full text of an Error line: position, category, message.
    static std::string FullText(const LogRecord& r);

private:
    KXToolLogHandler() = default;
    void Store(const char* levelName, const std::string& text);

    char m_ring[kSlots][kLineSize] = {};
    int m_next = 0;
    bool m_wrapped = false;
};

} // namespace nymLog
