/*
 * Turns the performance counter into microseconds.
 */
#include <windows.h>

#include "common/clock.h"

std::uint64_t microseconds_now() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    // Whole seconds are split off first, because the full count times 1000000 could overflow 64
    // bits.
    return static_cast<std::uint64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                                      now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}
