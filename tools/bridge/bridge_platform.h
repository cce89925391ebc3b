// What kestrum bridge needs from the system beside the library, the Redis
// link and the tools' clock and stop (common/), one implementation per
// platform (bridge_linux.cpp, bridge_win32.cpp).
#ifndef KESTRUM_TOOLS_BRIDGE_BRIDGE_PLATFORM_H
#define KESTRUM_TOOLS_BRIDGE_BRIDGE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/region.h"

// Ready to use sockets (Winsock wants to be started, and natively a server
// that closes the connection under a write must not end the process); false
// when it cannot.
bool start_network();

// This machine's host name, or empty.
std::string host_name();

// Whether users other than the file's owner may read or write the file at
// `path` (natively its mode; on Windows its access list is not looked at,
// and this is false).
bool open_to_others(const char* path);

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

// Joins the live region `name` as one more holder without writing it, where
// only a holder can tell when the others let go (Windows: the region's
// handle count, platform::others_hold); no_region when there is no such
// region, or where the system tells of it (natively: inotify and the
// listing), so that the bridge holds no host's region there.
kestrum::platform::RegionHandle join_live_region(const std::string& name);

// What the bridge's wait wakes for, and tells of: each socket given becomes
// readable (or its connection ended), or writable where that is asked, the regions of
// this machine may have changed (a followed one written, too), or the time
// given has passed. Where the system cannot tell of region changes
// (Windows), the flags stay false and the bridge looks at holder counts and
// the turn table on a timer instead.
struct WaitedSocket {
    std::uintptr_t socket;
    std::uintptr_t signal;  // what the wait waits on (TcpSocket::signal)
    bool writable;  // wake too when it takes more to send
    bool ready = false;  // set by the wait: readable, or writable where asked, or ended
};
struct Woken {
    bool regions_made_or_removed = false;
    // A process closed a region that a host here holds, having opened it for
    // writing: a holder let go or died, or a read ended (reads open region
    // files for writing too).
    bool holder_may_have_gone = false;
};
class RegionWatch {
public:
    RegionWatch();
    ~RegionWatch();
    RegionWatch(const RegionWatch&) = delete;
    RegionWatch& operator=(const RegionWatch&) = delete;

    // Whether writes, regions made or removed and holders' closes wake the
    // bridge: false on Windows, and while some region could not be followed.
    bool tells_of_changes() const;
    // Follows the regions named, and no others: each one's writes wake the
    // bridge, and the closes of those marked true (regions that a host here
    // holds) by processes that had them open for writing. Natively each
    // region's file is watched on its own, since a region's maker writes and
    // closes it through a descriptor opened before the file had its name,
    // which no watch of the folder hears of. True when it began to watch the
    // closes of a region whose closes were not watched.
    bool follow(const std::map<std::string, bool>& regions);
    // A followed region's writes are told once each time it is watched: the
    // bridge watches it again when it finds its sequence moved, before it
    // reads the text.
    void watch_writes(const std::string& name);
    // Whether closes were told since the last call. The first close told
    // stops the watch of closes until the next `follow`.
    bool closes_told();
    Woken wait(std::vector<WaitedSocket>& sockets, std::uint64_t microseconds);

private:
    int watch_ = -1;   // the folder, and each followed region's writes
    int folder_watch_ = -1;
    int closes_ = -1;  // closes of the regions with holders here
    std::string folder_;
    std::map<std::string, int> closes_watched_;  // region name to its watch in closes_
    bool closes_heard_ = false;
    bool all_followed_ = true;
    void stop_watching_closes();
};

#endif
