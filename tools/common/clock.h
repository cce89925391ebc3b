// The tools' clock, one implementation per platform (clock_linux.cpp,
// clock_win32.cpp).
#ifndef KESTRUM_TOOLS_COMMON_CLOCK_H
#define KESTRUM_TOOLS_COMMON_CLOCK_H

#include <cstdint>

// Microseconds on a clock that never goes back.
std::uint64_t microseconds_now();

#endif
