// Local time and a monotonic millisecond clock.
#pragma once

#include <cstdint>

namespace nym {

struct LocalTime {
    int year, month, day, hour, minute, second;
};

LocalTime GetLocalTime();
// Milliseconds from an arbitrary start, never going backwards.
uint64_t GetTickCount();
void Sleep(unsigned milliseconds);
// Seconds since 1970-01-01 UTC by the system's clock.
int64_t UnixTime();
// A duration the environment value name sets for tests and troubleshooting:
// a whole number of milliseconds up to limit; fallback when it is unset or
// anything else (negative, not a number, too large), so that a typing error
// never makes the launcher wait for ever.
unsigned MillisecondsFromEnvironment(const char* name, unsigned fallback, unsigned limit);

} // namespace nym
