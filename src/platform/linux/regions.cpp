// Regions on Linux: making, joining and letting go of a region file, putting
// back one removed under its holders, and reaching its bytes.
//
// Holds: create_or_open_region, close_region, forget_region, turn_key,
// open_for_writing, open_for_reading, open_held_region_file, close_bytes,
// keep_linked, page_size.
// Relies on: the locks, the holds and the removal of holds.cpp, under the
// lifetime rule written there; the sweeps (sweep.cpp); the user's directory
// and the turn table that a removal may have taken along
// (user_directory.cpp, turn_table.cpp); the region file's layout
// (region_file.h); the remembered read descriptors (read_cache.cpp).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../fault_point.h"
#include "../../name.h"
#include "holds.h"

namespace kestrum::platform {

using namespace linux_files;
using kestrum::name_of;

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

namespace {

bool is_named(int fd, const Name& name) {
    char slot[name_slot_size];
    return read_fully(fd, slot, sizeof slot, 0) && names_match(slot, name);
}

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
    if (has_a_name(fd)) return Linked::still;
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

bool open_for_writing(RegionHandle region, RegionBytes& bytes) {
    bytes.fd = descriptor(region);
    bytes.capacity = capacity(region);
    return true;
}

int linux_files::open_held_region_file(const Name& name, uid_t self, struct stat& file) {
    RegionPath path = region_path(name, self, self);
    Descriptor fd(open_own_file(path.directory, path.text, path.owner, file));
    // The user's files may all have been removed, and the directory and the
    // region made anew since: then the region is looked for there.
    if (fd.get() < 0 && errno == ENOENT && follow_removed_turn_table()) {
        path = region_path(name, self, self);
        fd.reset(open_own_file(path.directory, path.text, path.owner, file));
    }
    if (fd.get() < 0) return -1;
    // A file that some holder holds is still the one at its path: files are
    // removed only by a holder of the exclusive lock, which no holder's
    // shared lock leaves to anyone. So a read need not look the path up again.
    bool held = held_by_a_holder(fd.get());
    if (!held || !is_own_region_file(file, path.owner)) {
        // Left behind by holders that died, on its way out, or not a region.
        if (!held && try_lock_exclusive(fd.get())) remove_region_file(fd.get(), file, path.directory, path.text);
        return -1;
    }
    return fd.release();
}

// The effective user is asked once, here, for the whole read.
bool open_for_reading(const Name& name, RegionBytes& bytes) {
    if (name.length >= name_slot_size) return false;
    uid_t self = geteuid();
    bytes.name = &name;
    bytes.turn_key = name.hash;
    bytes.owner = self;
    if (open_remembered(name, self, bytes)) return true;
    struct stat file;
    bytes.fd = open_held_region_file(name, self, file);
    if (bytes.fd < 0) return false;
    bytes.fd_owned = true;
    bytes.capacity = capacity_of_file(file.st_size);
    remember(bytes, file);
    return true;
}

bool close_bytes(RegionBytes& bytes) {
    release_remembered(bytes);
    return !bytes.fd_owned || close(bytes.fd) == 0;
}
}  // namespace kestrum::platform
