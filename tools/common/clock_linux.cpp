/*
 * Turns the monotonic clock's seconds and nanoseconds into whole microseconds, rounding down.
 */
#include <time.h>

#include "common/clock.h"

std::uint64_t microseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}
