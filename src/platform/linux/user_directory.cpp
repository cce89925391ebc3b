// The user's directory on Linux: which of the paths where it may be is the
// user's, how the user's processes agree on it, and this process's
// descriptor of it.
//
// Holds: find_user_directory, user_directory, open_user_directory_stream,
// and the descriptor that this process keeps (own_directory).
// Relies on: the paths and checks of names.cpp; process_state_lock
// (process.cpp), under which the descriptor is found and replaced.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "files.h"
#include "process.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

// The user's directory (files.h). Another user may have put something at
// its path first (before this user's first call since boot, say), and so may
// have done at any of its numbered paths (user_directory_path). So the
// directory is the usable one of the lowest number, usable meaning a
// directory of this user's alone; anything else at a path is passed over,
// never used or removed. How the user's processes agree on it:
// - A usable directory at number 0 is it: one lstat, the usual case.
// - Otherwise /dev/shm is looked through for the lowest usable number, so
//   that a squatter's file removed later leaves no gap in which a newcomer
//   would make a second directory.
// - Only when the user has none, and the call is to make something, is one
//   made, at the lowest number that is free. mkdir makes it whole at once;
//   of processes making one at once, all but the first find that number
//   taken by a usable directory and use it.
// Two directories could arise only if, while the user has none, a squatter's
// file below the lowest free number were removed between the looks of two of
// the user's first processes. Nobody else can put, rename or remove anything
// in a directory of the user's alone, and in the sticky /dev/shm nobody but
// the user and root can remove or rename the directory itself.
constexpr unsigned user_directory_numbers = 1u << 20;

enum class Entry { usable, absent, other };

Entry look_at_directory(const char* path, uid_t owner) {
    struct stat entry;
    if (lstat(path, &entry) != 0) return errno == ENOENT ? Entry::absent : Entry::other;
    if (!is_usable_user_directory(entry, owner)) return Entry::other;
    // A umask that takes the owner's own rights away leaves a new directory
    // that its owner cannot use: whoever finds it so gives them back.
    if ((entry.st_mode & 0700) != 0700 && chmod(path, 0700) != 0) return Entry::other;
    return Entry::usable;
}

// True when /dev/shm holds a usable directory of `owner`'s; `lowest` is then
// the lowest number of one.
bool find_lowest_usable_directory(uid_t owner, unsigned& lowest) {
    DIR* directory = opendir(shm_directory);
    if (directory == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(directory)) {
        unsigned number = 0;
        char path[path_size];
        if (user_directory_number(entry->d_name, owner, number) && (!found || number < lowest)) {
            user_directory_path(owner, number, path);
            if (look_at_directory(path, owner) == Entry::usable) {
                lowest = number;
                found = true;
            }
        }
    }
    closedir(directory);
    return found;
}

// Uses the usable directory of the lowest number from 0 on, or makes one at
// the first number that is free, passing over what is neither.
bool make_first_directory(uid_t owner, unsigned& number) {
    char path[path_size];
    for (number = 0; number < user_directory_numbers; ++number) {
        user_directory_path(owner, number, path);
        Entry entry = look_at_directory(path, owner);
        if (entry == Entry::absent) {
            if (mkdir(path, 0700) == 0) return look_at_directory(path, owner) == Entry::usable;
            if (errno != EEXIST) return false;
            // Another process made one first: use it, unless what came
            // first is no directory of this user's.
            entry = look_at_directory(path, owner);
        }
        if (entry == Entry::usable) return true;
    }
    return false;
}

bool find_user_directory_number(uid_t owner, bool make, unsigned& number) {
    char path[path_size];
    user_directory_path(owner, 0, path);
    number = 0;
    if (look_at_directory(path, owner) == Entry::usable) return true;
    if (find_lowest_usable_directory(owner, number)) return true;
    return make && make_first_directory(owner, number);
}

}  // namespace

bool linux_files::find_user_directory(uid_t owner, bool make, char (&path)[path_size]) {
    unsigned number = 0;
    if (!find_user_directory_number(owner, make, number)) return false;
    user_directory_path(owner, number, path);
    return true;
}

// A descriptor replaced by another, once the directory was removed, is never
// closed: calls under way may still use it, and find nothing there.
std::atomic<std::uint64_t> own_directory{0};

bool is_removed(int fd) {
    struct stat entry;
    return fstat(fd, &entry) == 0 && entry.st_nlink == 0;
}

// With process_state_lock held. Through a descriptor, a process never
// reaches into what another user puts at the path once the user's directory
// is gone.
int find_own_directory(uid_t owner, bool make) {
    char path[path_size];
    if (!find_user_directory(owner, make, path)) return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat entry;
    if (fd >= 0 && (fstat(fd, &entry) != 0 || !is_usable_user_directory(entry, owner))) {
        close(fd);
        return -1;
    }
    if (fd >= 0) own_directory.store(static_cast<std::uint64_t>(owner) << 32 | static_cast<std::uint32_t>(fd));
    return fd;
}

namespace {

// The descriptor that `found`, a value of own_directory, holds for `owner`;
// -1 when it holds none, or one of another user's.
int directory_of(std::uint64_t found, uid_t owner) {
    return found != 0 && static_cast<uid_t>(found >> 32) == owner ? static_cast<int>(found & 0xffffffffu) : -1;
}

}  // namespace

int linux_files::user_directory(bool make) { return user_directory(make, geteuid()); }

int linux_files::user_directory(bool make, uid_t owner) {
    std::uint64_t found = own_directory.load();
    if (found != 0 && static_cast<uid_t>(found >> 32) != owner) return -1;
    int fd = directory_of(found, owner);
    if (fd >= 0 && !(make && is_removed(fd))) return fd;
    pthread_mutex_lock(&process_state_lock);
    if (own_directory.load() == found) find_own_directory(owner, make);
    fd = directory_of(own_directory.load(), owner);
    pthread_mutex_unlock(&process_state_lock);
    return fd;
}

DIR* linux_files::open_user_directory_stream() {
    int directory = user_directory(false);
    int listing = directory < 0 ? -1 : openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = listing < 0 ? nullptr : fdopendir(listing);
    if (stream == nullptr && listing >= 0) close(listing);
    return stream;
}


}  // namespace kestrum::platform
