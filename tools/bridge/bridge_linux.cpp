#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/bridge_platform.h"
#include "common/stop_linux.h"
#include "name.h"
#include "platform/linux/files.h"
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

// The file that is read: a symbolic link is followed, as reading follows it.
bool open_to_others(const char* path) {
    struct stat file;
    return stat(path, &file) == 0 && (file.st_mode & (S_IRWXG | S_IRWXO)) != 0;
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

// The listing and inotify tell when a host lets go: the bridge joins no
// host's region, which its hold would keep alive past a killed host.
kestrum::platform::RegionHandle join_live_region(const std::string&) { return kestrum::platform::no_region; }

namespace {

// The folder of regions, watched for regions made, removed or renamed (what
// platform::regions_folder says its entries' changes mean); its watch, or
// -1. Writes and closes are watched on each followed region's file instead:
// through the folder every region's would wake the bridge, shared or not.
int watch_regions_folder(int watch, std::string& folder) {
    struct Watching {
        int watch;
        std::string& folder;
        int watched;
    } watching = {watch, folder, -1};
    constexpr std::uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;
    bool found = kestrum::platform::regions_folder(
        [](const char* path, void* context) {
            auto* watching = static_cast<Watching*>(context);
            watching->watched = inotify_add_watch(watching->watch, path, changes);
            watching->folder = path;
        },
        &watching);
    return found ? watching.watched : -1;
}

std::string region_file(const std::string& folder, const std::string& name) {
    char file_name[kestrum::platform::linux_files::region_file_name_size];
    kestrum::platform::linux_files::region_file_name(kestrum::name_of(name.c_str(), name.size()), file_name);
    return folder + "/" + file_name;
}

// A write is told once, and then not until the bridge watches its file
// again (watch_writes) when it looks at the region: a host that writes
// flat out would otherwise pay for an event at every write.
constexpr std::uint32_t write_watch = IN_MODIFY | IN_ONESHOT;

bool watch_file(int watch, const std::string& path, std::uint32_t events) {
    return inotify_add_watch(watch, path.c_str(), events | IN_DONT_FOLLOW) >= 0;
}

// Reads every event queued on `watch`; `told` is called with each.
template <typename Told>
void take_events(int watch, Told told) {
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while ((got = read(watch, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            told(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace

RegionWatch::RegionWatch() {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0) folder_watch_ = watch_regions_folder(watch_, folder_);
    if (watch_ >= 0 && folder_watch_ < 0) {
        close(watch_);
        watch_ = -1;
    }
}

RegionWatch::~RegionWatch() {
    if (watch_ >= 0) close(watch_);
    if (closes_ >= 0) close(closes_);
}

bool RegionWatch::tells_of_changes() const { return watch_ >= 0 && all_followed_; }

// Watching a file that is watched already gives its watch again, so each
// call watches anew every region's file as it is now: a region made again
// under its name is another file. A watch of a file that is gone ends by
// itself (IN_IGNORED). Watches are by path in the user's own directory,
// never through a symbolic link.
bool RegionWatch::follow(const std::map<std::string, bool>& regions) {
    if (watch_ < 0) return false;
    if (closes_ < 0) closes_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    all_followed_ = closes_ >= 0;
    std::map<std::string, int> watched;
    for (const auto& [name, holders_here] : regions) {
        std::string path = region_file(folder_, name);
        // A file gone meanwhile is told as removed; one that cannot be
        // watched (out of watches) is made up for by looking on a timer.
        if (!watch_file(watch_, path, write_watch)) {
            if (errno != ENOENT) all_followed_ = false;
            continue;
        }
        if (!holders_here || closes_ < 0) continue;
        int close_watch = inotify_add_watch(closes_, path.c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
        if (close_watch >= 0) {
            watched[name] = close_watch;
        } else if (errno != ENOENT) {
            all_followed_ = false;
        }
    }
    bool newly_watched = false;
    for (const auto& [name, close_watch] : watched) {
        auto before = closes_watched_.find(name);
        newly_watched = newly_watched || before == closes_watched_.end() || before->second != close_watch;
    }
    for (const auto& [name, close_watch] : closes_watched_) {
        auto kept = watched.find(name);
        if (kept == watched.end() || kept->second != close_watch) inotify_rm_watch(closes_, close_watch);
    }
    closes_watched_ = std::move(watched);
    return newly_watched;
}

void RegionWatch::watch_writes(const std::string& name) {
    if (watch_ >= 0 && !watch_file(watch_, region_file(folder_, name), write_watch) && errno != ENOENT)
        all_followed_ = false;
}

bool RegionWatch::closes_told() {
    bool told = closes_heard_;
    closes_heard_ = false;
    if (closes_ >= 0)
        take_events(closes_, [&](const inotify_event& event) { told = told || (event.mask & IN_IGNORED) == 0; });
    return told;
}

// The first close told ends the watch of closes until the next `follow`: a
// host that reads a region flat out would otherwise wake the bridge at every
// read whose descriptor it does not keep.
void RegionWatch::stop_watching_closes() {
    close(closes_);
    closes_ = -1;
    closes_watched_.clear();
    closes_heard_ = true;
}

Woken RegionWatch::wait(std::vector<WaitedSocket>& sockets, std::uint64_t microseconds) {
    std::vector<pollfd> waited = {{watch_, POLLIN, 0}, {closes_, POLLIN, 0}};
    for (const WaitedSocket& one : sockets)
        waited.push_back({static_cast<int>(one.socket), static_cast<short>(one.writable ? POLLIN | POLLOUT : POLLIN), 0});
    timespec timeout = {static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000 * 1000)};
    Woken woken;
    // A stop ends the wait at once (common/stop.h).
    if (ppoll(waited.data(), waited.size(), &timeout, mask_letting_stops_through()) <= 0) return woken;
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = waited[i + 2].revents != 0;
    if (waited[1].revents & POLLIN) {
        woken.holder_may_have_gone = true;
        stop_watching_closes();
    }
    if (waited[0].revents & POLLIN) {
        take_events(watch_, [&](const inotify_event& event) {
            // A write only wakes the bridge, which then looks at every
            // sequence.
            if (event.mask & IN_MODIFY) return;
            if (event.mask & IN_IGNORED) {
                // A watch ended: a region's file is gone, which the folder
                // tells as well, or the folder itself, whose successor is
                // watched, and listed.
                if (event.wd != folder_watch_) return;
                folder_watch_ = watch_regions_folder(watch_, folder_);
            }
            // Made, removed, renamed, or events lost (IN_Q_OVERFLOW).
            woken.regions_made_or_removed = true;
        });
    }
    return woken;
}
