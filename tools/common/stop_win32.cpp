#include <windows.h>

#include "common/stop.h"
#include "common/stop_win32.h"

namespace {

// Made before the console's handler can run, never closed: the handler may
// run on the system's thread until the process ends.
HANDLE stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI on_console_event(DWORD event) {
    SetEvent(stopped);
    // The system ends the process when this returns from a close, log-off or
    // shut-down, so it waits here while the main thread lets go and exits.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void catch_stop() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_requested() { return WaitForSingleObject(stopped, 0) == WAIT_OBJECT_0; }

HANDLE stop_event() { return stopped; }
