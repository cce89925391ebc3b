// What kestrum bridge needs from the system beside the library, the Redis
// link and the tools' clock and stop (common/), one implementation per
// platform (bridge_linux.cpp, bridge_win32.cpp).
#ifndef KESTRUM_TOOLS_BRIDGE_BRIDGE_PLATFORM_H
#define KESTRUM_TOOLS_BRIDGE_BRIDGE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Ready to use sockets (Winsock wants to be started, and natively a server
// that closes the connection under a write must not end the process); false
// when it cannot.
bool start_network();

// This machine's host name, or empty.
std::string host_name();

// Makes this process the one bridge of this machine's regions (the user's
// natively, the session's on Windows) for as long as it runs: two bridges
// of one set of regions would each take the other's hold for a host's, and
// keep names alive for good. The system ends the claim with the process,
// however it ends. False with `fault` set, for the user, when another
// bridge has it or it cannot be made.
bool serve_regions_alone(std::string& fault);

// Lets this process hold `regions` regions on top of what it needs besides
// (natively each is an open file, within the process's limit of them).
// False with `fault` set when the system allows no so many.
bool allow_held_regions(std::size_t regions, std::string& fault);

// The key of the turn of the live region `name`, or none when there is no
// such region just now (see platform::turn_key).
std::optional<std::uint64_t> turn_key_of(const std::string& name);

// Waits until `socket` is readable (when given), the regions of this machine
// may have changed, or `microseconds` have passed. Where the system cannot
// tell of region changes (Windows), both flags stay false and the bridge
// lists the regions on a timer.
struct Woken {
    bool socket_readable = false;
    bool regions_made_or_removed = false;
    // A process let go of a region that lives on (or only read one).
    bool holder_may_have_gone = false;
};
class RegionWatch {
public:
    RegionWatch();
    ~RegionWatch();
    RegionWatch(const RegionWatch&) = delete;
    RegionWatch& operator=(const RegionWatch&) = delete;

    bool tells_of_changes() const;
    Woken wait(std::optional<std::uintptr_t> socket, std::uint64_t microseconds);

private:
    int watch_ = -1;
};

#endif
