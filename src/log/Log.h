// The log service: records of one message each, passed by severity to the
// one installed handler when the severity is within the threshold.
#pragma once

#include <mutex>
#include <string>

namespace nymLog {

// Syslog order: a smaller number is more severe.
enum Level {
    LevelEmergency = 0,
    LevelAlert = 1,
    LevelCritical = 2,
    LevelError = 3,
    LevelWarning = 4,
    LevelNotice = 5,
    LevelInfo = 6,
    LevelDebug = 7,
};

constexpr size_t kMaxMessage = 1023;

class ILogHandler;

// One message: bound to the handler current at its creation.
struct LogRecord {
    LogRecord(const char* sourceName, int sourceLine);
    LogRecord(); // no position

    ILogHandler* handler;
    std::string message;
    bool hasCategory = false;
    std::string category;
    bool hasPosition = false;
    std::string sourceName;
    int sourceLine = 0;
};

class ILogHandler {
public:
    virtual ~ILogHandler() = default;
    virtual void OnEmergency(const LogRecord& record) = 0;
    virtual void OnAlert(const LogRecord& record) = 0;
    virtual void OnCritical(const LogRecord& record) = 0;
    virtual void OnError(const LogRecord& record) = 0;
    virtual void OnWarning(const LogRecord& record) = 0;
    virtual void OnNotice(const LogRecord& record) = 0;
    virtual void OnInfo(const LogRecord& record) = 0;
    virtual void OnDebug(const LogRecord& record) = 0;
    virtual void OnNamed(const char* name, const LogRecord& record) = 0;
    virtual void OnAssert(const LogRecord& record) = 0;
    virtual void OnDataError(const LogRecord& record) = 0;
    virtual void OnExtra(const LogRecord& record) = 0;

protected:
    // Held around every output call, so lines of two threads never interleave.
    std::recursive_mutex m_lock;
};

// The threshold; the file name and the flag are kept for the callers' form only.
bool SetLogLevel(int level, const char* fileName, int flag);
int GetLogLevel();
void SetCurrentHandler(ILogHandler* handler);
ILogHandler* GetCurrentHandler();

#define NYMLOG_PRINTF __attribute__((format(printf, 3, 4)))
void LogEmergency(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
void LogAlert(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
void LogCritical(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
void LogError(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
void LogWarning(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
void LogNotice(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
void LogInfo(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
void LogDebug(LogRecord&& record, const char* category, const char* format, ...) NYMLOG_PRINTF;
#undef NYMLOG_PRINTF

void LogAssert(const char* sourceName, int sourceLine, bool condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogDataError(const char* sourceName, int sourceLine, bool condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace nymLog

// A record at the caller's position; each source file defines kLogSource.
#define LOG_RECORD ::nymLog::LogRecord(kLogSource, __LINE__)
