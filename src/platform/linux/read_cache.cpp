// Remembered read descriptors on Linux: a read of a region that this process
// read before costs the lock probe, a link count and the preadv, not a path
// lookup.
//
// Holds: the entries on the page of the process's own state (CachedRead,
// process.h), and claiming, filling, dropping and forgetting them.
// Relies on: the lifetime rule of holds.cpp (held_by_a_holder); opening a
// name's file for a read (open_held_region_file, regions.cpp); the name slot
// check of every read (load_text, bytes.cpp); the page that a child made by
// fork gets as zeros (process.cpp), and the fork settling (fork.cpp).
//
// A fixed table of cached_read_sets sets of cached_read_ways entries each;
// a name's hash picks its set. Why a remembered descriptor keeps every rule
// of a read:
// - It holds no lock. The last holder's exclusive lock, the sweep's and an
//   opener's conflict only with the shared locks of holders, so no
//   remembered descriptor changes who is last or stops a removal, and a
//   removal truncates the file, so its memory comes back whatever
//   descriptors stay open.
// - Every read probes it first (F_OFD_GETLK), as a read by path does: a
//   file that no holder holds any more, because its last holder let go or
//   died, is forgotten, closed, and the name looked up by its path, where
//   nothing is found. A region can be made anew under the name only once the
//   old file is removed, which only a taker of its exclusive lock does, that
//   is, once no holder holds it: so the probe of the old descriptor fails
//   first, and the lookup finds the new region, with its own capacity.
//   A file can also be held once it has no name: by a joiner for a moment
//   (it opened the file just before its remover unlinked it, and looks
//   again once it sees so), or by holders that a person (or RemoveIPC)
//   removed it under, until their next write puts it back (keep_linked,
//   regions.cpp). Meanwhile a new region may be at the path. So every read
//   asks for the link count too, after the probe: a file without a name is
//   forgotten, and the read goes by the path, as a read without the table
//   would.
// - An entry is used by one thread at a time: a read claims it with one
//   exchange and gives it back when it ends (close_bytes). A thread that
//   finds the name's entries all claimed claims a free one, or reads with a
//   descriptor of its own as without the table. Nothing waits.
// - The host may close a descriptor it does not own and open another file
//   at its number. The probe or the read then fails, or the name slot,
//   which every read checks before it looks at the record, is not the
//   name's, and the read looks the name up anew (reopen_without_remembering),
//   so no other file's bytes are ever taken for a text. A descriptor is
//   closed only when fstat finds it still the file it was opened for
//   (device and inode); otherwise it is forgotten, as the host's now.
// - A child made by fork starts with no entry: they lie on the page that it
//   gets as zeros (or are forgotten by the fork settling without that page).
//   The descriptors it inherits hold no lock, are close-on-exec and are
//   never used by it; its reads never touch its parent's entries.
// - An entry belongs to the effective user it was made for: a process that
//   changed users reads the regions of the user it runs as.
// - A read left by longjmp keeps its entry claimed: the set then has one
//   entry fewer for the rest of the process's life.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "files.h"
#include "holds.h"
#include "process.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

CachedRead* set_of(std::uint64_t hash) {
    return &own->reads[(hash >> 56) % cached_read_sets * cached_read_ways];
}

// The claim's acquire pairs with the release of the thread that gave the
// entry back last, so that its fields are seen as it left them.
bool claim(CachedRead& entry) { return entry.claimed.exchange(1, std::memory_order_acquire) == 0; }
void give_back(CachedRead& entry) { entry.claimed.store(0, std::memory_order_release); }

// Empties a claimed entry. Its descriptor is closed only when it is still
// the file it was opened for: one that the host closed, and whose number
// went to a file of its own, is the host's.
void drop(CachedRead& entry) {
    if (entry.filled) {
        struct stat file;
        if (fstat(entry.fd, &file) == 0 && file.st_dev == entry.device && file.st_ino == entry.inode) {
            close(entry.fd);
        }
    }
    entry.filled = false;
    entry.hash.store(0, std::memory_order_relaxed);
}

}  // namespace

bool linux_files::open_remembered(const Name& name, uid_t self, RegionBytes& bytes) {
    CachedRead* set = set_of(name.hash);
    for (std::size_t way = 0; way < cached_read_ways; ++way) {
        CachedRead& entry = set[way];
        // The hash read without the claim is only a hint, checked again once
        // claimed.
        if (entry.hash.load(std::memory_order_relaxed) != name.hash || !claim(entry)) continue;
        if (!entry.filled || entry.hash.load(std::memory_order_relaxed) != name.hash || entry.owner != self) {
            give_back(entry);
            continue;
        }
        // Held, and still the file at the name's path: a file can be held
        // after it was unlinked, for a moment by a joiner that opened it just
        // before its remover unlinked it (and that then looks again), or for
        // good by holders that a person removed it under, while a new region
        // of the name may already be at the path. The link count, asked
        // after the probe, says the text read next is the region's now.
        if (!held_by_a_holder(entry.fd) || !has_a_name(entry.fd)) {
            // Let go, died, or not the region's file any more: looked up by
            // its path, which also removes a file whose holders died.
            drop(entry);
            give_back(entry);
            return false;
        }
        bytes.fd = entry.fd;
        bytes.fd_owned = false;
        bytes.capacity = entry.capacity;
        bytes.cached = &entry;
        return true;
    }
    return false;
}

void linux_files::remember(RegionBytes& bytes, const struct stat& file) {
    CachedRead* set = set_of(bytes.name->hash);
    // An empty entry first, then the others from one that the hash picks,
    // so that names of one set take turns at being forgotten.
    CachedRead* chosen = nullptr;
    for (std::size_t way = 0; way < cached_read_ways && chosen == nullptr; ++way) {
        if (set[way].hash.load(std::memory_order_relaxed) == 0 && claim(set[way])) chosen = &set[way];
    }
    std::size_t first = static_cast<std::size_t>(bytes.name->hash >> 8);
    for (std::size_t way = 0; way < cached_read_ways && chosen == nullptr; ++way) {
        CachedRead& entry = set[(first + way) % cached_read_ways];
        if (claim(entry)) chosen = &entry;
    }
    if (chosen == nullptr) return;
    drop(*chosen);
    chosen->fd = bytes.fd;
    chosen->owner = bytes.owner;
    chosen->capacity = bytes.capacity;
    chosen->device = file.st_dev;
    chosen->inode = file.st_ino;
    chosen->filled = true;
    chosen->hash.store(bytes.name->hash, std::memory_order_relaxed);
    bytes.fd_owned = false;
    bytes.cached = chosen;
}

void linux_files::release_remembered(RegionBytes& bytes) {
    if (bytes.cached == nullptr) return;
    give_back(*bytes.cached);
    bytes.cached = nullptr;
}

bool linux_files::reopen_without_remembering(RegionBytes& bytes) {
    drop(*bytes.cached);
    release_remembered(bytes);
    struct stat file;
    bytes.fd = open_held_region_file(*bytes.name, bytes.owner, file);
    bytes.fd_owned = bytes.fd >= 0;
    if (bytes.fd < 0) return false;
    bytes.capacity = capacity_of_file(file.st_size);
    return true;
}

void forget_cached_reads() {
    for (CachedRead& entry : own->reads) {
        entry.filled = false;
        entry.hash.store(0, std::memory_order_relaxed);
        entry.claimed.store(0, std::memory_order_relaxed);
    }
}

}  // namespace kestrum::platform
