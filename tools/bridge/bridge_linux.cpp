#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "bridge/bridge_platform.h"
#include "common/stop_linux.h"
#include "name.h"
#include "platform/listing.h"

bool start_network() {
    signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

// Natively a region's turn key is its name's alone.
std::optional<std::uint64_t> turn_key_of(const std::string& name) {
    return kestrum::platform::turn_key(kestrum::name_of(name.c_str(), name.size()), kestrum::platform::no_region);
}

// The listing and inotify tell when a host lets go: the bridge joins no
// host's region, which its hold would keep alive past a killed host.
kestrum::platform::RegionHandle join_live_region(const std::string&) { return kestrum::platform::no_region; }

namespace {

// The folder of regions, watched for what platform::regions_folder says its
// entries' changes mean.
bool watch_regions_folder(int watch) {
    struct Watching {
        int watch;
        bool watched;
    } watching = {watch, false};
    constexpr std::uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
    bool found = kestrum::platform::regions_folder(
        [](const char* path, void* context) {
            auto* watching = static_cast<Watching*>(context);
            watching->watched = inotify_add_watch(watching->watch, path, changes) >= 0;
        },
        &watching);
    return found && watching.watched;
}

}  // namespace

RegionWatch::RegionWatch() {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && !watch_regions_folder(watch_)) {
        close(watch_);
        watch_ = -1;
    }
}

RegionWatch::~RegionWatch() {
    if (watch_ >= 0) close(watch_);
}

bool RegionWatch::tells_of_changes() const { return watch_ >= 0; }

Woken RegionWatch::wait(std::optional<std::uintptr_t> socket, std::uint64_t microseconds) {
    pollfd waited[2] = {{watch_, POLLIN, 0}, {socket ? static_cast<int>(*socket) : -1, POLLIN, 0}};
    timespec timeout = {static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000 * 1000)};
    Woken woken;
    // A stop ends the wait at once (common/stop.h).
    if (ppoll(waited, 2, &timeout, mask_letting_stops_through()) <= 0) return woken;
    woken.socket_readable = (waited[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (waited[0].revents & POLLIN) {
        alignas(inotify_event) char events[4096];
        ssize_t got;
        while ((got = read(watch_, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->mask & IN_CLOSE_WRITE) {
                    woken.holder_may_have_gone = true;
                } else if (event->mask & IN_IGNORED) {
                    // The directory itself was removed: the one that takes
                    // its place is watched, and listed.
                    watch_regions_folder(watch_);
                    woken.regions_made_or_removed = true;
                } else {
                    // Made, removed, renamed, or events lost (IN_Q_OVERFLOW).
                    woken.regions_made_or_removed = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    return woken;
}
