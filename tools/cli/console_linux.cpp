#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "cli/console.h"
#include "common/clock.h"
#include "common/stop.h"
#include "common/stop_linux.h"

namespace {

std::uint64_t milliseconds_now() { return microseconds_now() / 1000; }

}  // namespace

// A standard stream that was closed is opened on /dev/null the other way
// round, so that its number stays taken and every use of it still fails.
// Otherwise the next file opened, a region's among them, would take that
// number, and what is printed would land in it.
void use_raw_streams() {
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
        int placeholder = open("/dev/null", stream == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (placeholder >= 0 && placeholder != stream) {
            dup2(placeholder, stream);
            close(placeholder);
        }
    }
}

End wait_for_end(std::uint64_t milliseconds, bool until_input_ends) {
    std::uint64_t deadline = milliseconds_now() + milliseconds;
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
        if (stop_requested()) return End::interrupted;
        timespec left = {};
        if (milliseconds != 0) {
            std::uint64_t now = milliseconds_now();
            if (now >= deadline) return End::time_up;
            left.tv_sec = static_cast<time_t>((deadline - now) / 1000);
            left.tv_nsec = static_cast<long>((deadline - now) % 1000 * 1000000);
        }
        int ready = ppoll(until_input_ends ? &input : nullptr, until_input_ends ? 1 : 0,
                          milliseconds != 0 ? &left : nullptr, mask_letting_stops_through());
        // A wait that cannot be made at all ends the hold as an interruption does.
        if (ready < 0 && errno != EINTR) return End::interrupted;
        if (ready > 0) {
            char dropped[4096];
            ssize_t got = read(STDIN_FILENO, dropped, sizeof dropped);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return End::input_ended;
        }
    }
}
