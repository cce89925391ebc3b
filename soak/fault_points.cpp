// The fault points of the soak's own build of the library: KESTRUM_DIE_AT,
// "POINT:PASS", kills the process with SIGKILL on that pass of that point.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fault_point.h"

namespace kestrum {

void reach_fault_point(const char* where) {
    static const char* const die_at = std::getenv("KESTRUM_DIE_AT");
    static std::atomic<int> passes{0};
    if (die_at == nullptr) return;
    std::size_t length = std::strlen(where);
    if (std::strncmp(die_at, where, length) != 0 || die_at[length] != ':') return;
    if (passes.fetch_add(1) + 1 == std::atoi(die_at + length + 1)) kill(getpid(), SIGKILL);
}

}  // namespace kestrum
