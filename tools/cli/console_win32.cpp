#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "cli/console.h"
#include "common/clock.h"
#include "common/stop_win32.h"

namespace {

// Set by the end of input and waited for by wait_for_end.
HANDLE input_event = nullptr;

// Standard input cannot be waited for as a handle when it is a pipe, so a
// thread of its own reads it to its end.
DWORD WINAPI read_to_end(void*) {
    char dropped[4096];
    DWORD got = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, dropped, sizeof dropped, &got, nullptr) && got > 0) {
    }
    SetEvent(input_event);
    return 0;
}

}  // namespace

void use_raw_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

End wait_for_end(std::uint64_t milliseconds, bool until_input_ends) {
    HANDLE events[2] = {stop_event(), nullptr};
    DWORD count = 1;
    if (until_input_ends) {
        input_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE reader = CreateThread(nullptr, 0, read_to_end, nullptr, 0, nullptr);
        if (reader != nullptr) CloseHandle(reader);
        events[count++] = input_event;
    }
    std::uint64_t deadline = microseconds_now() / 1000 + milliseconds;
    for (;;) {
        DWORD step = INFINITE;
        if (milliseconds != 0) {
            std::uint64_t now = microseconds_now() / 1000;
            if (now >= deadline) return End::time_up;
            // A wait of more than 49 days is made in steps.
            step = static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, INFINITE - 1));
        }
        DWORD woken = WaitForMultipleObjects(count, events, FALSE, step);
        if (woken == WAIT_OBJECT_0) return End::interrupted;
        if (woken == WAIT_OBJECT_0 + 1) return End::input_ended;
        if (woken != WAIT_TIMEOUT) return End::interrupted;
    }
}
