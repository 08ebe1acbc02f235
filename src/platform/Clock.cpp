/*
 * Reads the system clocks from the C and C++ standard libraries: wall-clock time as local calendar
 * fields or Unix seconds, a steady millisecond counter, a sleep that yields on zero, and a
 * millisecond setting taken from the environment.
 */
#include "Clock.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace nym {

LocalTime GetLocalTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's tm rather than a shared static one, so calls from several
    // threads do not overwrite each other's fields.
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

unsigned MillisecondsFromEnvironment(const char* name, unsigned fallback, unsigned limit) {
    const char* text = std::getenv(name);
    // strtoull would accept leading spaces, a plus sign or a minus sign, and it wraps "-5" to a
    // huge value; insisting on a leading digit sends all of these to the fallback.
    if (!text || *text < '0' || *text > '9')
        return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // ERANGE catches numbers too large for unsigned long long, and the end check rejects trailing
    // text such as "250ms".
    if (errno != 0 || *end != '\0' || value > limit)
        return fallback;
    return static_cast<unsigned>(value);
}

int64_t UnixTime() {
    return static_cast<int64_t>(std::time(nullptr));
}

uint64_t GetTickCount() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void Sleep(unsigned milliseconds) {
    // A zero duration gives up the rest of the time slice instead of asking for an empty sleep.
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace nym
