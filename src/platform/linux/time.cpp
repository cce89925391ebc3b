// Time on Linux: a clock that never goes back, and the pause of a wait.
//
// Holds: milliseconds_now, pause_briefly.
// Relies on: CLOCK_MONOTONIC, sched_yield and nanosleep alone.

#include <sched.h>
#include <time.h>

#include <cstdint>

#include "../region.h"

namespace kestrum::platform {

std::uint64_t milliseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Spins, then yields, then sleeps, so that many waiters do not keep the
// holder itself from running. A waiter that sleeps through the moments when
// the turn is free is not passed over for good: it claims the next turn.
void pause_briefly(unsigned round) {
    if (round < 128) {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    } else if (round < 256) {
        sched_yield();
    } else {
        timespec moment = {0, 50000};
        nanosleep(&moment, nullptr);
    }
}

}  // namespace kestrum::platform
