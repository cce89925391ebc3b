// Holding regions on Linux: the lifetime rule of Windows' named file
// mappings, over files in the shared-memory file system.
//
// Every handle holds a shared lock on the first byte of its file, an
// open-file-description lock (F_OFD_SETLK), which the kernel drops when its
// holder closes the descriptor or ends in any way; so a file that someone can
// lock exclusively is held by nobody:
// - close takes the exclusive lock without waiting; if it gets it, it was the
//   last holder and removes the file;
// - open takes the exclusive lock without waiting; if it gets it, the file was
//   left behind by holders that died, so it removes it and finds nothing;
//   otherwise it waits for a shared lock;
// - a read holds nothing: it asks the kernel whether some holder has the
//   shared lock (F_OFD_GETLK), and treats a file that nobody holds as open
//   does; so a read never keeps a region alive, and readers can never take
//   one another for holders;
// - creating a region first removes every file of this user that nobody
//   holds, so the memory of regions whose holders died comes back even when
//   their names are never used again.
// Only a holder of the exclusive lock removes a file, and only while it is
// still linked (its link count is not 0), so a file just removed and replaced
// under the same name is never removed twice. A shared lock taken on a file
// that was removed meanwhile is dropped and the name looked up again, so no
// process is handed a region on its way out. A new region is made complete
// (sized, its memory reserved, named and locked) as an unnamed file and only
// then linked under its name, which fails if another process linked one
// first; so nobody ever sees a half-made region and there is no lock file to
// leave behind. Descriptors are close-on-exec, so child programs inherit no
// handle.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../fault_point.h"
#include "../../name.h"
#include "files.h"

namespace kestrum::platform {

using namespace linux_files;
using kestrum::name_of;

namespace {

struct flock first_byte(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

// F_OFD_SETLK tries to lock; F_OFD_SETLKW waits until it can.
bool lock_first_byte(int fd, short type, int command) {
    struct flock lock = first_byte(type);
    int result;
    do {
        result = fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool try_lock_exclusive(int fd) { return lock_first_byte(fd, F_WRLCK, F_OFD_SETLK); }
bool wait_for_shared_lock(int fd) { return lock_first_byte(fd, F_RDLCK, F_OFD_SETLKW); }

// True when some other open file holds the shared lock, that is, some holder
// does, and nobody holds the exclusive lock to remove the file.
bool held_by_a_holder(int fd) {
    struct flock lock = first_byte(F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
}

// Removes the file at `path` if `fd`, locked exclusively by the caller, is
// still the file linked there.
void remove_if_linked(int fd, const char* path) {
    struct stat file;
    if (fstat(fd, &file) == 0 && file.st_nlink > 0) unlink(path);
}

bool is_named(int fd, const Name& name) {
    char slot[name_slot_size];
    return read_fully(fd, slot, sizeof slot, 0) && names_match(slot, name);
}

std::size_t capacity_of(const struct stat& file) { return static_cast<std::size_t>(file.st_size) - text_offset; }

enum class Lookup { held, absent, refused };

// Opens the region file at `path` and takes a shared hold on it. The caller
// checks that the file is the region it names.
Lookup hold_existing(const RegionPath& path, RegionHandle& region) {
    for (;;) {
        int fd = open(path.text, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? Lookup::absent : Lookup::refused;
        struct stat file;
        bool nobody_holds_it = try_lock_exclusive(fd);
        if ((!nobody_holds_it && !wait_for_shared_lock(fd)) || fstat(fd, &file) != 0 ||
            !is_own_region_file(file, path.owner)) {
            close(fd);
            return Lookup::refused;
        }
        if (nobody_holds_it) {
            // Its holders died without closing it.
            KESTRUM_FAULT_POINT("open:abandoned");
            if (file.st_nlink > 0) unlink(path.text);
            close(fd);
            return Lookup::absent;
        }
        if (file.st_nlink == 0) {
            // Removed by its last holder while we waited: look again.
            close(fd);
            continue;
        }
        region = make_handle(fd, capacity_of(file));
        return Lookup::held;
    }
}

// Removes this user's region files that nobody holds: their last holders
// ended without closing them (killed, say), so nothing else would ever
// remove them. Done before a region is created, so that memory given up that
// way is had back before more is taken.
void remove_abandoned_regions(uid_t owner) {
    DIR* directory = opendir(region_directory);
    if (directory == nullptr) return;
    char prefix[prefix_size];
    std::size_t prefix_length = static_cast<std::size_t>(append_user_prefix(prefix, owner) - prefix);
    int directory_fd = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, prefix, prefix_length) != 0) continue;
        int fd = openat(directory_fd, entry->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat file;
        // The link count counts only once the file is locked: until then it
        // may be removed and another file, held, linked under its name.
        if (fstat(fd, &file) == 0 && is_own_region_file(file, owner) && try_lock_exclusive(fd) &&
            fstat(fd, &file) == 0 && file.st_nlink > 0) {
            unlinkat(directory_fd, entry->d_name, 0);
        }
        close(fd);
    }
    closedir(directory);
}

enum class Creation { created, name_taken, failed };

// Makes a complete region as an unnamed file and links it under `path`.
Creation create_new(const Name& name, const RegionPath& path, std::uint32_t size, RegionHandle& region) {
    std::size_t page = page_size();
    std::size_t region_capacity = (static_cast<std::size_t>(size) + page - 1) / page * page - change_mark_size;
    char slot[name_slot_size] = {};
    std::memcpy(slot, name.text, name.length);

    int fd = open(region_directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Creation::failed;
    // The memory is reserved now, so that a region too large for the system
    // is refused here rather than failing on a later write.
    bool ready = fchmod(fd, 0600) == 0 &&
                 posix_fallocate(fd, 0, static_cast<off_t>(text_offset + region_capacity)) == 0 &&
                 write_fully(fd, slot, sizeof slot, 0) && wait_for_shared_lock(fd);
    if (!ready) {
        close(fd);
        return Creation::failed;
    }
    KESTRUM_FAULT_POINT("create:reserved");
    char self[path_size];
    descriptor_path(fd, self);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path.text, AT_SYMLINK_FOLLOW) != 0) {
        int reason = errno;
        close(fd);
        return reason == EEXIST ? Creation::name_taken : Creation::failed;
    }
    KESTRUM_FAULT_POINT("create:linked");
    region = make_handle(fd, region_capacity);
    return Creation::created;
}

}  // namespace

RegionHandle create_or_open_region(const Name& name, std::uint32_t size) {
    // As on Windows, a region of no bytes is refused, also when it exists.
    if (size == 0 || name.length >= name_slot_size) return no_region;
    RegionPath path = region_path(name, geteuid());
    RegionHandle region = no_region;
    for (;;) {
        Lookup found = hold_existing(path, region);
        if (found == Lookup::held) {
            if (is_named(descriptor(region), name)) return region;
            close_region(region);
            return no_region;
        }
        if (found == Lookup::refused) return no_region;
        remove_abandoned_regions(path.owner);
        Creation made = create_new(name, path, size, region);
        if (made == Creation::created) return region;
        if (made == Creation::failed) return no_region;
        // Another process linked its region first: join that one.
    }
}

bool close_region(RegionHandle region) {
    int fd = descriptor(region);
    struct stat file;
    if (try_lock_exclusive(fd) && fstat(fd, &file) == 0) {
        // Nobody else holds it: it goes with this last handle. Its path is
        // its owner's, whoever this process runs as now.
        char slot[name_slot_size];
        if (read_fully(fd, slot, sizeof slot, 0)) {
            slot[name_slot_size - 1] = '\0';
            Name name = name_of(slot, std::strlen(slot));
            KESTRUM_FAULT_POINT("close:locked");
            remove_if_linked(fd, region_path(name, file.st_uid).text);
            KESTRUM_FAULT_POINT("close:removed");
        }
    }
    return close(fd) == 0;
}

void forget_region(RegionHandle region) { close(descriptor(region)); }

bool open_for_reading(const Name& name, RegionBytes& bytes) {
    if (name.length >= name_slot_size) return false;
    RegionPath path = region_path(name, geteuid());
    int fd = open(path.text, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Asked before the link count: a file still linked after it was seen held
    // was alive when it was seen, as a removed file is never linked again.
    bool held = held_by_a_holder(fd);
    struct stat file;
    if (fstat(fd, &file) != 0 || !is_own_region_file(file, path.owner)) {
        close(fd);
        return false;
    }
    if (!held || file.st_nlink == 0) {
        // Left behind by holders that died, or on its way out.
        if (!held && try_lock_exclusive(fd)) remove_if_linked(fd, path.text);
        close(fd);
        return false;
    }
    bytes.access = bytes.owned = static_cast<std::uintptr_t>(fd);
    bytes.capacity = capacity_of(file);
    bytes.name = &name;
    return true;
}

}  // namespace kestrum::platform
