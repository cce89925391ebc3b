#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

namespace {

// The bridge's lock, a file beside the regions in the user's directory,
// which nobody else can reach. The listing and the sweeps pass over it, as
// its name is no region's. Each /dev/shm (a machine, a mount namespace) has
// its own.
constexpr char bridge_lock_file[] = "bridge.lock";
// Open files that a bridge needs besides its regions: the standard ones,
// the watch, the links to the server, the library's directory, turn table
// and kept read descriptors, with room to spare.
constexpr rlim_t files_besides_regions = 256;

}  // namespace

bool serve_regions_alone(std::string& fault) {
    struct Opening {
        int fd;
        int error;
    } opening = {-1, 0};
    bool found = kestrum::platform::regions_folder(
        [](const char* path, void* context) {
            auto* opening = static_cast<Opening*>(context);
            std::string lock = std::string(path) + "/" + bridge_lock_file;
            opening->fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            opening->error = errno;
        },
        &opening);
    if (!found || opening.fd < 0) {
        fault = "the bridge's lock beside this user's regions cannot be made";
        if (found) fault += std::string(": ") + std::strerror(opening.error);
        return false;
    }
    // The descriptor stays open, and so locked, until the process ends.
    if (flock(opening.fd, LOCK_EX | LOCK_NB) == 0) return true;
    int error = errno;
    close(opening.fd);
    fault = error == EWOULDBLOCK ? "another bridge already serves this machine's regions (this user's)"
                                 : std::string("the bridge's lock cannot be taken: ") + std::strerror(error);
    return false;
}

// Each region held is one open file.
bool allow_held_regions(std::size_t regions, std::string& fault) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fault = std::string("the limit of open files cannot be read: ") + std::strerror(errno);
        return false;
    }
    // RLIM_INFINITY, no limit at all, is the largest rlim_t.
    rlim_t wanted = static_cast<rlim_t>(regions) + files_besides_regions;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) {
        fault = "holding " + std::to_string(regions) + " regions takes " + std::to_string(wanted) +
                " open files, and this process may have " + std::to_string(limit.rlim_max) + " (ulimit -Hn)";
        return false;
    }
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
    fault = std::string("the limit of open files cannot be raised: ") + std::strerror(errno);
    return false;
}

// Natively a region's turn key is its name's alone.
std::optional<std::uint64_t> turn_key_of(const std::string& name) {
    return kestrum::platform::turn_key(kestrum::name_of(name.c_str(), name.size()), kestrum::platform::no_region);
}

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
