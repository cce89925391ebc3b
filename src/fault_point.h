// Points between the steps of creating, writing and closing a region, where
// a process that dies leaves the most to mend. The soak's own build of the
// library (KESTRUM_FAULT_POINTS) can kill the process at one of them; in
// every other build they are nothing.
#ifndef KESTRUM_FAULT_POINT_H
#define KESTRUM_FAULT_POINT_H

#include <cstddef>

namespace kestrum {

inline constexpr const char* fault_points[] = {
    "create:reserved",  // a new region's file is sized, holds its name and its hold, not yet linked
    "create:linked",    // ... linked under its path, its first text not yet written
    "write:begun",      // the turn is taken and the change begun, no byte copied yet
    "close:locked",     // the last holder holds its file exclusively, not yet removed
    "close:removed",    // ... removed, the descriptor not yet closed
    "open:abandoned",   // a file found abandoned is locked exclusively, not yet removed
};
inline constexpr std::size_t fault_point_count = sizeof fault_points / sizeof fault_points[0];

#ifdef KESTRUM_FAULT_POINTS
void reach_fault_point(const char* where);
#define KESTRUM_FAULT_POINT(where) ::kestrum::reach_fault_point(where)
#else
#define KESTRUM_FAULT_POINT(where) ((void)0)
#endif

}  // namespace kestrum

#endif
