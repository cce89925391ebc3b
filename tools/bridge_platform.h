// What kestrum bridge needs from the system beside the library and the
// Redis link, one implementation per platform (bridge_posix.cpp,
// bridge_win32.cpp).
#ifndef KESTRUM_TOOLS_BRIDGE_PLATFORM_H
#define KESTRUM_TOOLS_BRIDGE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "held_regions.h"

// From now on SIGINT, SIGTERM and SIGHUP (the console's Ctrl-C and closing
// on Windows) no longer end the process but set the flag that
// stop_requested reports, so that the bridge lets go of its names first.
void catch_stop();
bool stop_requested();

// Ready to use sockets (Winsock wants to be started); false when it cannot.
bool start_network();

// This machine's host name, or empty.
std::string host_name();

// The key of the turn of the live region `name`, or none when there is no
// such region just now (see platform::turn_key).
std::optional<std::uint64_t> turn_key_of(const std::string& name);

// A live region of this machine: its name, the bytes a text and its zero may
// take, and how many processes hold it (-1 where the system cannot tell, or
// was not asked to).
struct LocalRegion {
    std::string name;
    std::size_t capacity;
    bool held_by_others;  // for a region in `held`: some other process holds it too
    bool others_told;     // whether held_by_others could be told (not on Windows)
};
// Every live region of this user (natively) or session (Windows), as
// `kestrum list` shows them. False when they cannot be enumerated.
bool list_local_regions(std::vector<LocalRegion>& regions, const HeldRegions& held);

// Microseconds on a clock that never goes back.
std::uint64_t microseconds_now();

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
