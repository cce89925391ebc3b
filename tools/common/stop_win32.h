// What a Windows wait needs of a stop (stop.h).
#ifndef KESTRUM_TOOLS_COMMON_STOP_WIN32_H
#define KESTRUM_TOOLS_COMMON_STOP_WIN32_H

#include <windows.h>

// An event that a stop sets (manual reset), to wait for among others.
HANDLE stop_event();

#endif
