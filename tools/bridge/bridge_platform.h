// What kestrum bridge needs from the system beside the library, the Redis
// link and the tools' clock and stop (common/), one implementation per
// platform (bridge_linux.cpp, bridge_win32.cpp).
#ifndef KESTRUM_TOOLS_BRIDGE_BRIDGE_PLATFORM_H
#define KESTRUM_TOOLS_BRIDGE_BRIDGE_PLATFORM_H

#include <cstdint>
#include <optional>
#include <string>

#include "platform/region.h"

// Ready to use sockets (Winsock wants to be started, and natively a server
// that closes the connection under a write must not end the process); false
// when it cannot.
bool start_network();

// This machine's host name, or empty.
std::string host_name();

// The key of the turn of the live region `name`, or none when there is no
// such region just now (see platform::turn_key).
std::optional<std::uint64_t> turn_key_of(const std::string& name);

// Joins the live region `name` as one more holder without writing it, where
// only a holder can tell when the others let go (Windows: the region's
// handle count, platform::others_hold); no_region when there is no such
// region, or where the system tells of it (natively: inotify and the
// listing), so that the bridge holds no host's region there.
kestrum::platform::RegionHandle join_live_region(const std::string& name);

// Waits until `socket` is readable (when given), the regions of this machine
// may have changed, or `microseconds` have passed. Where the system cannot
// tell of region changes (Windows), both flags stay false and the bridge
// looks at holder counts and the turn table on a timer instead.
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
