#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "bridge_platform.h"
#include "files.h"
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

namespace {

using FileId = std::pair<dev_t, ino_t>;

// How many holders one reading of /proc/locks shows for each of `files`:
// every holder keeps one shared open-file-description lock on the region's
// file ("N: OFDLCK ADVISORY READ -1 MAJ:MIN:INODE ..."; waiters, shown with
// "->", are not counted). False when /proc/locks cannot be read.
bool read_holders(std::map<FileId, int>& files) {
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return false;
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16], mode[16];
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %15s %*d %x:%x:%llu", kind, mode, &major_number, &minor_number,
                        &inode) != 5 ||
            std::strcmp(kind, "OFDLCK") != 0 || std::strcmp(mode, "READ") != 0) {
            continue;
        }
        auto found = files.find({makedev(major_number, minor_number), static_cast<ino_t>(inode)});
        if (found != files.end()) ++found->second;
    }
    std::fclose(locks);
    return true;
}

// The kernel gives /proc/locks out a page at a time, and locks that others
// take or give up meanwhile shift the rest: one reading can pass over a line
// or show one twice. A count is taken when two readings agree, or else as
// the middle one of three, so that one reading off either way changes
// nothing.
bool count_holders(std::map<FileId, int>& files) {
    std::map<FileId, int> first = files, second = files, third = files;
    if (!read_holders(first) || !read_holders(second)) return false;
    bool agreed = first == second;
    if (!agreed && !read_holders(third)) return false;
    for (auto& [id, count] : files) {
        int a = first[id], b = second[id], c = third[id];
        count = a == b ? a : std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    return true;
}

}  // namespace

// The regions as kestrum::platform::list_regions finds them (linux/listing.cpp
// there has the rules: held first, linked after, and only a file that lies
// where its name leads), but with /proc/locks read once for all of them, and
// only when asked, rather than once per region. Each reading of /proc/locks
// holds up every file lock of the machine for a moment, and on a busy
// machine a listing of a hundred regions that read it a hundred times took
// seconds.
bool list_local_regions(std::vector<LocalRegion>& regions, bool count_holders_too) {
    using namespace kestrum::platform::linux_files;
    uid_t owner = geteuid();
    DIR* directory = opendir(region_directory);
    if (directory == nullptr) return false;
    char prefix[prefix_size];
    std::size_t prefix_length = static_cast<std::size_t>(append_user_prefix(prefix, owner) - prefix);
    std::vector<FileId> ids;
    while (const dirent* entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, prefix, prefix_length) != 0) continue;
        Descriptor fd(openat(dirfd(directory), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) continue;
        bool held = held_by_a_holder(fd.get());
        struct stat file;
        char slot[name_slot_size];
        if (!held || fstat(fd.get(), &file) != 0 || !is_own_region_file(file, owner) ||
            !read_fully(fd.get(), slot, sizeof slot, 0)) {
            continue;
        }
        const void* zero = std::memchr(slot, '\0', sizeof slot);
        if (zero == nullptr) continue;
        kestrum::Name name = kestrum::name_of(slot, static_cast<std::size_t>(static_cast<const char*>(zero) - slot));
        if (name.length == 0 ||
            std::strcmp(std::strrchr(region_path(name, owner).text, '/') + 1, entry->d_name) != 0) {
            continue;
        }
        regions.push_back({std::string(name.text, name.length), capacity_of_file(file.st_size), 0});
        ids.push_back({file.st_dev, file.st_ino});
    }
    closedir(directory);
    std::map<FileId, int> holders;
    for (const FileId& id : ids) holders.emplace(id, 0);
    bool counted = count_holders_too && count_holders(holders);
    for (std::size_t i = 0; i < regions.size(); ++i) regions[i].holders = counted ? holders[ids[i]] : -1;
    return true;
}

std::uint64_t microseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Regions are files in /dev/shm, each holder with the file open for writing:
// a file made or removed there is a region made or gone, and a file closed
// after writing may be a holder gone. Reads open the files for writing too,
// so a close means only that a listing may find something new.
RegionWatch::RegionWatch() {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 &&
        inotify_add_watch(watch_, "/dev/shm", IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0) {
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
