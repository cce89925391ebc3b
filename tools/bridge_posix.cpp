#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>


#include "bridge_platform.h"
#include "platform/linux/files.h"
#include "name.h"

namespace {

volatile sig_atomic_t stop_flag = 0;

void note_stop(int) { stop_flag = 1; }

}  // namespace

void catch_stop() {
    struct sigaction action = {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    // A server that closes the connection under a write must not end us.
    signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return stop_flag != 0; }

bool start_network() { return true; }

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

// Natively a region's turn key is its name's alone.
std::optional<std::uint64_t> turn_key_of(const std::string& name) {
    return kestrum::platform::turn_key(kestrum::name_of(name.c_str(), name.size()), kestrum::platform::no_region);
}

// The live regions as kestrum list finds them (for_each_live_region). Whether a region that the bridge holds is held by
// another process too is asked of the bridge's own descriptor of it: every
// holder keeps a shared open-file-description lock on the file's first byte,
// and the kernel's lock probe passes over the locks of the descriptor that
// asks, so it finds a lock only when some other holder has one. That is
// exact whatever other locks come and go on the machine, and holds up
// nobody.
bool list_local_regions(std::vector<LocalRegion>& regions, const HeldRegions& held) {
    using namespace kestrum::platform::linux_files;
    struct Listing {
        std::vector<LocalRegion>& regions;
        const HeldRegions& held;
    } listing = {regions, held};
    return for_each_live_region(
        [](const kestrum::Name& name, const struct stat& file, void* context) {
            auto* listing = static_cast<Listing*>(context);
            std::string shown_name(name.text, name.length);
            kestrum::platform::RegionHandle own = listing->held.handle_of(shown_name);
            bool others = own != kestrum::platform::no_region && held_by_a_holder(descriptor(own));
            listing->regions.push_back({shown_name, capacity_of_file(file.st_size), others, true});
        },
        &listing);
}

std::uint64_t microseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

namespace {

// Regions are files in the user's directory, each holder with the file open
// for writing: a file made or removed there is a region made or gone, and a
// file closed after writing may be a holder gone. Reads open the files for
// writing too, so a close means only that a listing may find something new.
// The directory is made if need be, so that there is one to watch.
bool watch_user_directory(int watch) {
    using namespace kestrum::platform::linux_files;
    int directory = user_directory(true);
    if (directory < 0) return false;
    char path[path_size];
    descriptor_path(directory, path);
    return inotify_add_watch(watch, path, IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) >= 0;
}

}  // namespace

RegionWatch::RegionWatch() {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && !watch_user_directory(watch_)) {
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
    if (ppoll(waited, 2, &timeout, nullptr) <= 0) return woken;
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
                    watch_user_directory(watch_);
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
