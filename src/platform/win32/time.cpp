// Time on Windows: a clock that never goes back, and the pause of a wait.
//
// Holds: milliseconds_now, pause_briefly.
// Relies on: KERNEL32 alone.

#include <windows.h>

#include <cstdint>

#include "../region.h"

namespace kestrum::platform {

std::uint64_t milliseconds_now() { return GetTickCount64(); }

// Spins, then yields, then sleeps, so that many waiters do not keep the
// holder itself from running. A waiter that sleeps through the moments when
// the turn is free is not passed over for good: it claims the next turn.
void pause_briefly(unsigned round) {
    if (round < 128) {
        YieldProcessor();
    } else if (round < 256) {
        SwitchToThread();
    } else {
        Sleep(1);
    }
}

}  // namespace kestrum::platform
