// Holding regions on Linux: the lifetime rule of Windows' named file
// mappings, over files in the shared-memory file system.
//
// Every handle holds a shared lock on the first byte of its file, an
// open-file-description lock (F_OFD_SETLK), which the kernel drops when its
// holder closes the descriptor or ends in any way; so a file that someone can
// lock exclusively is held by nobody:
// - close turns its shared lock into the exclusive one, which works only when
//   nobody else holds the file; failing that, it gives its shared lock up and
//   then tries for the exclusive lock. Getting it, it was the last holder,
//   and it removes the file. Of last holders closing at once, at least one
//   gets it: the last to try finds nobody else holding the file;
// - open tries for the exclusive lock; if it gets it, the file was left
//   behind by holders that died, so it removes it and finds nothing;
//   otherwise it waits for a shared lock, for at most wait_bound_ms (a
//   closer stopped while it held the exclusive lock cannot keep it waiting
//   longer);
// - a read holds nothing: it asks the kernel whether some holder has the
//   shared lock (F_OFD_GETLK), and treats a file that nobody holds as open
//   does; so a read never keeps a region alive, and readers can never take
//   one another for holders;
// - files whose holders all died, and whose names nobody uses again, are
//   swept: each process looks at a few more entries of the directory now and
//   then when it creates a region or gives one up (see sweep_now_and_then),
//   and a create that cannot have its memory sweeps more of them and tries
//   again (see reclaim_now_and_then). So their memory comes back without a
//   call ever paying for the whole directory.
// A file is known by its identity (device and inode), never by its link
// count: only a holder of the exclusive lock removes a file, and only the
// path that still names that very file, so a file just removed and replaced
// under the same name is never removed twice. A file is truncated as it is
// removed, so its memory comes back whatever else keeps it open or links to
// it. A shared lock taken on a file that was removed meanwhile is dropped and
// the name looked up again, so no process is handed a region on its way out; a
// file that has more than one link is refused. Whose file it is is checked
// before any lock is taken, and files are opened with O_NONBLOCK, so nothing
// another user plants, locks or leases can make a call wait. A new region is
// made complete (sized, its memory reserved, named and locked) as an unnamed
// file and only then linked under its name (make_and_link); so nobody ever
// sees a half-made region and there is no lock file to leave behind. Descriptors are close-on-exec, so child
// programs inherit no handle, and a child made by fork drops the handles it
// was given (see on_fork).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

bool lock_first_byte(int fd, short type) {
    struct flock lock = first_byte(type);
    int result;
    do {
        result = fcntl(fd, F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool try_lock_exclusive(int fd) { return lock_first_byte(fd, F_WRLCK); }

// Waits for the shared lock, for at most wait_bound_ms.
bool take_shared_lock(int fd) {
    std::uint64_t deadline = milliseconds_now() + wait_bound_ms;
    for (unsigned round = 0;; ++round) {
        if (lock_first_byte(fd, F_RDLCK)) return true;
        if ((errno != EAGAIN && errno != EACCES) || milliseconds_now() >= deadline) return false;
        pause_briefly(round);
    }
}

}  // namespace

bool linux_files::held_by_a_holder(int fd) {
    struct flock lock = first_byte(F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
}

namespace {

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

// With the exclusive lock held, so that nobody holds the file whose status
// is `file`: removes `path` if it still names it, then gives the file's
// memory back. Unlinked first, so that nobody finds it half gone; truncated
// whether or not that worked, as a descriptor that is not a hold (a reader's,
// one that a child made by fork in the middle of a read took along) or
// another link would keep it otherwise.
void remove_region_file(int fd, const struct stat& file, int directory, const char* path) {
    if (is_linked_at(file, directory, path)) unlinkat(directory, path, 0);
    // Should the truncation fail, the memory comes back with the last
    // descriptor all the same.
    if (ftruncate(fd, 0) != 0) return;
}

bool is_named(int fd, const Name& name) {
    char slot[name_slot_size];
    return read_fully(fd, slot, sizeof slot, 0) && names_match(slot, name);
}

// Opens a file in this user's directory with nothing that can
// block, and checks before anything else that it is this user's alone,
// filling in its status. Its size is checked once it is held: a file of this
// user's too short to be a region is what a remover that could not unlink it
// left, and goes as files nobody holds do.
int open_own_file(int directory, const char* path, uid_t owner, struct stat& file) {
    Descriptor fd(openat(directory, path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0 && (fstat(fd.get(), &file) != 0 || !is_own_file(file, owner))) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

enum class Lookup { held, absent, refused };

// Opens the region file at `path` and takes a shared hold on it. The caller
// checks that the file is the region it names.
Lookup hold_existing(const RegionPath& path, RegionHandle& region) {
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

// Removes this user's region files that nobody holds: their last holders
// ended without closing them (killed, say), so nothing else would ever
// remove them. Looks at `entries` entries of the directory at most, starting
// at `position`, takes those it looked at off `entries`, and returns where to
// go on from, 0 once it reached the end.
// A position is the file system's offset of an entry, which tmpfs keeps
// meaningful from one opening of the directory to the next; should entries
// move meanwhile, a sweep at worst looks at some twice or passes some over
// until the next round.
long remove_abandoned_regions(uid_t owner, long position, std::size_t& entries) {
    DIR* directory = open_user_directory_stream();
    if (directory == nullptr) return 0;
    if (position != 0) seekdir(directory, position);
    int directory_fd = dirfd(directory);
    long next = 0;
    while (const dirent* entry = entries > 0 ? readdir(directory) : nullptr) {
        // The turn table, which no region lock guards, is never touched.
        if (is_region_file_name(entry->d_name)) {
            struct stat file;
            Descriptor fd(open_own_file(directory_fd, entry->d_name, owner, file));
            if (fd.get() >= 0 && try_lock_exclusive(fd.get())) {
                remove_region_file(fd.get(), file, directory_fd, entry->d_name);
            }
        }
        if (--entries == 0) next = telldir(directory);
    }
    closedir(directory);
    return next;
}

// One thread of a process sweeps at a time; the others go on without. The
// position is read and written only by the thread that set `sweeping`, and
// an ordinary sweep and a reclaim go on from the same one.
std::atomic<bool> sweeping{false};
std::atomic<std::uint64_t> next_sweep_ms{0};
std::atomic<std::uint64_t> next_reclaim_ms{0};
long sweep_position = 0;

// Sweeps `entries` entries of this user's unless `next_ms` is still to come
// or another thread is sweeping, and then puts `next_ms` `interval_ms` off.
// True when it swept.
bool sweep_unless_too_soon(std::atomic<std::uint64_t>& next_ms, std::uint64_t interval_ms, std::size_t entries) {
    std::uint64_t now = milliseconds_now();
    if (now < next_ms.load(std::memory_order_relaxed) || sweeping.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    next_ms.store(now + interval_ms, std::memory_order_relaxed);
    bool started_midway = sweep_position != 0;
    uid_t owner = geteuid();
    sweep_position = remove_abandoned_regions(owner, sweep_position, entries);
    // Having reached the end, it goes on from the start with what is left.
    if (started_midway && sweep_position == 0 && entries > 0) {
        sweep_position = remove_abandoned_regions(owner, 0, entries);
    }
    sweeping.store(false, std::memory_order_release);
    return true;
}

// A sweep when the process creates a region or gives one up (files.h).
void sweep_now_and_then() { sweep_unless_too_soon(next_sweep_ms, sweep_interval_ms, sweep_entries); }

// A larger sweep when a create cannot have its memory (files.h). True when
// it swept, so that the create is worth trying again.
bool reclaim_now_and_then() { return sweep_unless_too_soon(next_reclaim_ms, reclaim_interval_ms, reclaim_entries); }

}  // namespace

void linux_files::reset_sweep_after_fork() {
    sweep_position = 0;
    sweeping.store(false, std::memory_order_relaxed);
}

namespace {

// Makes a complete region as an unnamed file, named and held, and links it
// under `path`.
Made create_new(const Name& name, const RegionPath& path, std::size_t region_capacity, RegionHandle& region) {
    char slot[name_slot_size] = {};
    std::memcpy(slot, name.text, name.length);
    // The memory is reserved at once, so that a region too large for the
    // system is refused here rather than failing on a later write.
    int fd = -1;
    Made made = make_and_link(path.directory, path.text, file_size(region_capacity), [&](int made_fd) {
        bool ready = write_fully(made_fd, slot, sizeof slot, 0) && lock_first_byte(made_fd, F_RDLCK);
        KESTRUM_FAULT_POINT("create:reserved");
        return ready;
    }, fd);
    if (made != Made::made) return made;
    KESTRUM_FAULT_POINT("create:linked");
    region = make_handle(fd, region_capacity);
    return Made::made;
}

}  // namespace

// A region file removed under its holders (by a person, or by logind's
// RemoveIPC at a user's last logout) keeps its bytes for them, but readers
// can no longer find it. So a write, in its turn, ends by looking at its
// file's link count. A file no longer linked is put back: a region made anew
// under the name with the same capacity, or the one that another of its
// holders, or a new writer of the name, linked there first; the handle's
// descriptor is made that region's, which the write then stores into again.
// Readers meanwhile see the turn's change still open, and wait.
Linked linux_files::keep_linked(int fd, std::size_t region_capacity) {
    // statx asked for the link count alone costs about half of what fstat
    // does, on every write.
    struct statx links;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK, &links) == 0 &&
        (links.stx_mask & STATX_NLINK) != 0 && links.stx_nlink > 0) {
        return Linked::still;
    }
    struct stat file;
    if (fstat(fd, &file) != 0) return Linked::lost;
    if (file.st_nlink > 0) return Linked::still;
    // Whatever removed the region likely removed the turn table, and the
    // user's directory, with it.
    follow_removed_turn_table();
    // A process that runs as another user now could make only a file that
    // the region's user would not take for theirs.
    char slot[name_slot_size];
    if (file.st_uid != geteuid() || user_directory(true) < 0 || !read_fully(fd, slot, sizeof slot, 0)) {
        return Linked::lost;
    }
    slot[name_slot_size - 1] = '\0';
    Name name = name_of(slot, std::strlen(slot));
    RegionPath path = region_path(name, file.st_uid);
    for (int attempt = 0; attempt < 2; ++attempt) {
        RegionHandle region = no_region;
        Made made = create_new(name, path, region_capacity, region);
        if (made == Made::name_taken) {
            Lookup found = hold_existing(path, region);
            if (found == Lookup::absent) continue;
            if (found == Lookup::refused) return Linked::lost;
            if (!is_named(descriptor(region), name) || capacity(region) != region_capacity) {
                close_region(region);
                return Linked::lost;
            }
        } else if (made != Made::made) {
            return Linked::lost;
        }
        // The descriptor keeps its number, so the handle stays valid, and
        // the old file goes once its last holder lets it go.
        int replacement = descriptor(region);
        bool taken = dup3(replacement, fd, O_CLOEXEC) == fd;
        close(replacement);
        return taken ? Linked::put_back : Linked::lost;
    }
    return Linked::lost;
}

RegionHandle create_or_open_region(const Name& name, std::uint32_t size) {
    // As on Windows, a region of no bytes is refused, also when it exists.
    if (size == 0 || name.length >= name_slot_size) return no_region;
    follow_removed_turn_table();
    if (user_directory(true) < 0) return no_region;
    RegionPath path = region_path(name, geteuid());
    RegionHandle region = no_region;
    bool reclaimed = false;
    for (;;) {
        Lookup found = hold_existing(path, region);
        if (found == Lookup::held) {
            if (is_named(descriptor(region), name)) return region;
            close_region(region);
            return no_region;
        }
        if (found == Lookup::refused) return no_region;
        sweep_now_and_then();
        Made made = create_new(name, path, capacity_for(size, page_size()), region);
        if (made == Made::made) return region;
        if (made == Made::failed) return no_region;
        if (made == Made::no_memory) {
            // The memory of regions whose holders died may be what is missing.
            if (reclaimed || !reclaim_now_and_then()) return no_region;
            reclaimed = true;
        }
        // Otherwise another process linked its region first: join that one.
    }
}

bool close_region(RegionHandle region) {
    int fd = descriptor(region);
    // The shared lock goes before the exclusive one is tried, unless turning
    // it into the exclusive one works at once, so that of holders closing at
    // the same moment the one that tries last finds nobody else holding the
    // file.
    bool last = try_lock_exclusive(fd) || (lock_first_byte(fd, F_UNLCK) && try_lock_exclusive(fd));
    struct stat file;
    if (last && fstat(fd, &file) == 0) {
        // It goes with this last handle. Its path is its owner's, whoever this
        // process runs as now.
        char slot[name_slot_size];
        if (read_fully(fd, slot, sizeof slot, 0)) {
            slot[name_slot_size - 1] = '\0';
            Name name = name_of(slot, std::strlen(slot));
            KESTRUM_FAULT_POINT("close:locked");
            RegionPath path = region_path(name, file.st_uid);
            remove_region_file(fd, file, path.directory, path.text);
            KESTRUM_FAULT_POINT("close:removed");
        }
    }
    bool closed = close(fd) == 0;
    sweep_now_and_then();
    return closed;
}

void forget_region(RegionHandle region) { close(descriptor(region)); }

// Different bytes name different regions.
std::uint64_t turn_key(const Name& name, RegionHandle) { return name.hash; }

bool open_for_reading(const Name& name, RegionBytes& bytes) {
    if (name.length >= name_slot_size) return false;
    RegionPath path = region_path(name, geteuid());
    struct stat file;
    Descriptor fd(open_own_file(path.directory, path.text, path.owner, file));
    // The user's files may all have been removed, and the directory and the
    // region made anew since: then the region is looked for there.
    if (fd.get() < 0 && errno == ENOENT && follow_removed_turn_table()) {
        path = region_path(name, geteuid());
        fd.reset(open_own_file(path.directory, path.text, path.owner, file));
    }
    if (fd.get() < 0) return false;
    // A file that some holder holds is still the one at its path: files are
    // removed only by a holder of the exclusive lock, which no holder's
    // shared lock leaves to anyone. So a read need not look the path up again.
    bool held = held_by_a_holder(fd.get());
    if (!held || !is_own_region_file(file, path.owner)) {
        // Left behind by holders that died, on its way out, or not a region.
        if (!held && try_lock_exclusive(fd.get())) remove_region_file(fd.get(), file, path.directory, path.text);
        return false;
    }
    bytes.fd = fd.release();
    bytes.fd_owned = true;
    bytes.capacity = capacity_of_file(file.st_size);
    bytes.name = &name;
    bytes.turn_key = name.hash;
    return true;
}

}  // namespace kestrum::platform
