// Holding regions on Linux: the lifetime rule of Windows' named file
// mappings, over files in the shared-memory file system.
//
// Holds: the locks on a region file's first byte, opening a file of this
// user's, joining a region that exists (hold_existing), and removing a file
// that nobody holds any more.
// Relies on: the checks of whose a file is (names.cpp); the wait bound
// (region.h) and pause_briefly (time.cpp); the handle's packing (files.h).
//
// Every handle holds a shared lock on the first byte of its file, an
// open-file-description lock (F_OFD_SETLK), which the kernel drops when its
// holder closes the descriptor or ends in any way; so a file that someone can
// lock exclusively is held by nobody:
// - close turns its shared lock into the exclusive one, which works only when
//   nobody else holds the file; failing that, it gives its shared lock up and
//   then tries for the exclusive lock. Getting it, it was the last holder,
//   and it removes the file. Of last holders closing at once, at least one
//   gets it: the last to try finds nobody else holding the file
//   (close_region, regions.cpp);
// - open tries for the exclusive lock; if it gets it, the file was left
//   behind by holders that died, so it removes it and finds nothing;
//   otherwise it waits for a shared lock, for at most wait_bound_ms (a
//   closer stopped while it held the exclusive lock cannot keep it waiting
//   longer);
// - a read holds nothing: it asks the kernel whether some holder has the
//   shared lock (F_OFD_GETLK), and treats a file that nobody holds as open
//   does; so a read never keeps a region alive, and readers can never take
//   one another for holders (a read descriptor kept for the next read,
//   read_cache.cpp, holds no lock either, and is probed the same way);
// - files whose holders all died, and whose names nobody uses again, are
//   swept (sweep.cpp), so their memory comes back without a call ever paying
//   for the whole directory.
// A file to remove is known by its identity (device and inode), not by its
// path: only a holder of the exclusive lock removes a file, and only the path
// that still names that very file, so a file just removed and replaced under
// the same name is never removed twice. Its link count tells only whether it
// is still linked (a region file removed under its holders is put back by
// their next write: keep_linked, regions.cpp) and whether it is linked once
// (a file that has more than one link is refused: is_own_file_linked_once,
// names.cpp). A file is truncated as it is removed, so its memory comes back
// whatever else keeps it open or links to it. A shared lock taken on a file
// that was removed meanwhile is dropped and the name looked up again, so no
// process is handed a region on its way out. Whose file it is is checked
// before any lock is taken, and files are opened with O_NONBLOCK, so nothing
// another user plants, locks or leases can make a call wait. A new region is
// made complete (sized, its memory reserved, named and locked) as an unnamed
// file and only then linked under its name (make_and_link); so nobody ever
// sees a half-made region and there is no lock file to leave behind.
// Descriptors are close-on-exec, so child programs inherit no handle, and a
// child made by fork drops the handles it was given (see on_fork).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "../../fault_point.h"
#include "holds.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

struct flock first_byte(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

// Waits for the shared lock, for at most wait_bound_ms.
bool take_shared_lock(int fd) {
    std::uint64_t deadline = milliseconds_now() + wait_bound_ms;
    for (unsigned round = 0;; ++round) {
        if (lock_first_byte(fd, F_RDLCK)) return true;
        if ((errno != EAGAIN && errno != EACCES) || milliseconds_now() >= deadline) return false;
        pause_briefly(round);
    }
}

// True when `path` names the very file whose status is `file`.
bool is_linked_at(const struct stat& file, int directory, const char* path) {
    struct stat linked;
    return fstatat(directory, path, &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_dev == file.st_dev &&
           linked.st_ino == file.st_ino;
}

// The same for the file open as `fd`, whose status this fills in.
bool is_linked_at(int fd, int directory, const char* path, struct stat& file) {
    return fstat(fd, &file) == 0 && is_linked_at(file, directory, path);
}

}  // namespace

bool linux_files::lock_first_byte(int fd, short type) {
    struct flock lock = first_byte(type);
    int result;
    do {
        result = fcntl(fd, F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool linux_files::try_lock_exclusive(int fd) { return lock_first_byte(fd, F_WRLCK); }

bool linux_files::held_by_a_holder(int fd) {
    struct flock lock = first_byte(F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
}

// statx asked for the link count alone costs about half of what fstat does.
bool linux_files::has_a_name(int fd) {
    struct statx links;
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK, &links) == 0 &&
           (links.stx_mask & STATX_NLINK) != 0 && links.stx_nlink > 0;
}

// Unlinked first, so that nobody finds it half gone; truncated whether or not
// that worked, as a descriptor that is not a hold (a reader's, one that a
// child made by fork in the middle of a read took along) or another link
// would keep it otherwise.
void linux_files::remove_region_file(int fd, const struct stat& file, int directory, const char* path) {
    if (is_linked_at(file, directory, path)) unlinkat(directory, path, 0);
    // Should the truncation fail, the memory comes back with the last
    // descriptor all the same: what it returns changes nothing.
    [[maybe_unused]] int truncated = ftruncate(fd, 0);
}

// Its size is checked once it is held: a file of this user's too short to be
// a region is what a remover that could not unlink it left, and goes as files
// nobody holds do.
int linux_files::open_own_file(int directory, const char* path, uid_t owner, struct stat& file) {
    Descriptor fd(openat(directory, path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0 && (fstat(fd.get(), &file) != 0 || !is_own_file(file, owner))) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

Lookup linux_files::hold_existing(const RegionPath& path, RegionHandle& region) {
    for (;;) {
        struct stat file;
        Descriptor fd(open_own_file(path.directory, path.text, path.owner, file));
        if (fd.get() < 0) return errno == ENOENT ? Lookup::absent : Lookup::refused;
        if (try_lock_exclusive(fd.get())) {
            // Its holders died without closing it.
            KESTRUM_FAULT_POINT("open:abandoned");
            remove_region_file(fd.get(), file, path.directory, path.text);
            return Lookup::absent;
        }
        if (!take_shared_lock(fd.get())) return Lookup::refused;
        // Removed by its last holder while we waited: look again.
        if (!is_linked_at(fd.get(), path.directory, path.text, file)) continue;
        if (!is_own_region_file(file, path.owner)) return Lookup::refused;
        region = make_handle(fd.release(), capacity_of_file(file.st_size));
        return Lookup::held;
    }
}

}  // namespace kestrum::platform
