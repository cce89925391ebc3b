// What a native wait needs of the stop signals (stop.h).
#ifndef KESTRUM_TOOLS_COMMON_STOP_LINUX_H
#define KESTRUM_TOOLS_COMMON_STOP_LINUX_H

#include <signal.h>

// The signal mask for ppoll and its kind: the one in force before
// catch_stop, with the stop signals let through, so that a stop ends the
// wait (EINTR) and is noted.
const sigset_t* mask_letting_stops_through();

#endif
