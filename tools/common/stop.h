// Stopping a tool gently, one implementation per platform (stop_linux.cpp,
// stop_win32.cpp). A stop is SIGINT, SIGTERM or SIGHUP natively; on Windows
// the console's Ctrl-C or Ctrl-Break, its closing, a log-off or a shut-down.
#ifndef KESTRUM_TOOLS_COMMON_STOP_H
#define KESTRUM_TOOLS_COMMON_STOP_H

// From now on a stop no longer ends the process but is noted, so that the
// tool lets go of what it holds first. Natively the stop signals are blocked
// from then on, except in the waits that ask for them (stop_linux.h): a stop
// can then never slip in between a look at stop_requested and a wait.
void catch_stop();

// Whether a stop came since catch_stop.
bool stop_requested();

#endif
