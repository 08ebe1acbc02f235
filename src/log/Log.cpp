/*
 * Formats each message printf-style into at most kMaxMessage characters and hands the record,
 * through the matching ILogHandler member, to the handler it captured when it was created,
 * provided its level is within the threshold. The handler and the threshold are plain globals,
 * read without locking. Level calls mark the record as carrying a category. Assertion and
 * data-error checks format and deliver only when their condition is false. The pure-virtual hook
 * sends one last error line before aborting.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace nymLog {

namespace {

// Written once at start-up, before any other thread exists.
int g_threshold = 0;
// Null until SetCurrentHandler runs; records made before then carry null and go nowhere.
ILogHandler* g_handler = nullptr;

std::string FormatV(const char* format, va_list args) {
    char buffer[kMaxMessage + 1];
    // vsnprintf returns the full length it wanted, which is larger than the buffer when the text
    // is cut; a negative result means an output error and gives an empty message.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0)
        return {};
    return buffer; // vsnprintf already cut it to kMaxMessage characters
}

using Output = void (ILogHandler::*)(const LogRecord&);

void Emit(Level level, Output output, LogRecord& record, const char* category, const char* format,
          va_list args) {
    record.hasCategory = true;
    record.category = category ? category : "";
    record.message = FormatV(format, args);
    // Smaller levels are more severe: with threshold 4 (Warning) an error (3) is delivered and a
    // notice (5) dropped, and the message is formatted either way.
    if (level <= g_threshold && record.handler)
        (record.handler->*output)(record);
}

} // namespace

// The handler is fixed here, so a later SetCurrentHandler does not redirect this record.
LogRecord::LogRecord(const char* name, int line)
    : handler(g_handler), hasPosition(true), sourceName(name ? name : ""), sourceLine(line) {}

LogRecord::LogRecord() : handler(g_handler) {}

// Only the level is kept; any int is accepted and true is returned.
bool SetLogLevel(int level, const char*, int) {
    g_threshold = level;
    return true;
}

int GetLogLevel() {
    return g_threshold;
}
void SetCurrentHandler(ILogHandler* handler) {
    g_handler = handler;
}
ILogHandler* GetCurrentHandler() {
    return g_handler;
}

// Defines one variadic function per level, each passing its handler member to Emit between
// va_start and va_end.
#define NYMLOG_LEVEL(Name, LevelValue, Slot)                                                       \
    void Name(LogRecord&& record, const char* category, const char* format, ...) {                 \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        Emit(LevelValue, &ILogHandler::Slot, record, category, format, args);                      \
        va_end(args);                                                                              \
    }
NYMLOG_LEVEL(LogEmergency, LevelEmergency, OnEmergency)
NYMLOG_LEVEL(LogAlert, LevelAlert, OnAlert)
NYMLOG_LEVEL(LogCritical, LevelCritical, OnCritical)
NYMLOG_LEVEL(LogError, LevelError, OnError)
NYMLOG_LEVEL(LogWarning, LevelWarning, OnWarning)
NYMLOG_LEVEL(LogNotice, LevelNotice, OnNotice)
NYMLOG_LEVEL(LogInfo, LevelInfo, OnInfo)
NYMLOG_LEVEL(LogDebug, LevelDebug, OnDebug)
#undef NYMLOG_LEVEL

namespace {

void Check(Output output, const char* name, int line, bool condition, const char* format,
           va_list args) {
    if (condition)
        return;
    char prefix[kMaxMessage + 1];
    std::snprintf(prefix, sizeof prefix, "%s (%d) : ", name ? name : "", line);
    std::string message = prefix + FormatV(format, args);
    // The prefix counts toward the kMaxMessage limit.
    if (message.size() > kMaxMessage)
        message.resize(kMaxMessage);
    // A record with no position or category, bound to the handler current now.
    LogRecord record;
    record.message = message;
    // Delivered whenever the threshold is at least LevelAlert, so only a threshold below it
    // silences these checks.
    if (g_threshold >= LevelAlert && record.handler)
        (record.handler->*output)(record);
}

} // namespace

void LogAssert(const char* name, int line, bool condition, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Check(&ILogHandler::OnAssert, name, line, condition, format, args);
    va_end(args);
}

void LogDataError(const char* name, int line, bool condition, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Check(&ILogHandler::OnDataError, name, line, condition, format, args);
    va_end(args);
}

} // namespace nymLog

// A call of a pure virtual operation is a program fault: leave a trace in the
// ring, give other threads a moment, then end abnormally so that the crash
// reporter writes its report.
extern "C" void __cxa_pure_virtual() {
    nymLog::LogRecord record;
    record.message = "=== PURE VIRTUAL FUNCTION CALLED!! === DUMP LASTEST RUNNING SCRIPT NAMES TO "
                     "LOGFILE ===";
    // Delivered straight to OnError, and only at threshold LevelError or above.
    if (nymLog::GetLogLevel() >= nymLog::LevelError && record.handler)
        record.handler->OnError(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    std::abort();
}
