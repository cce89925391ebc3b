// What the kestrum command needs from the console, one implementation per
// platform (console_linux.cpp, console_win32.cpp).
#ifndef KESTRUM_TOOLS_CLI_CONSOLE_H
#define KESTRUM_TOOLS_CLI_CONSOLE_H

#include <cstdint>

// Standard input and output carry bytes as they are (Windows would otherwise
// turn "\n" into "\r\n" and stop reading at a Ctrl-Z), and one that was
// closed stays closed to every use.
void use_raw_streams();

enum class End { interrupted, time_up, input_ended };

// Waits until a stop (common/stop.h: caught first), until `milliseconds`
// have passed (when not 0), or, when `until_input_ends`, until standard input
// ends; what comes in on it meanwhile is read and dropped.
End wait_for_end(std::uint64_t milliseconds, bool until_input_ends);

#endif
