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

} // namespace nym
