// Sweeping on Linux: removing this user's region files whose holders all
// died (killed, say), so that nothing else would ever remove them, and whose
// names nobody uses again.
//
// Holds: the sweeps, and where the last one stopped. Each process looks at a
// few more entries of the user's directory now and then when it creates a
// region or gives one up (sweep_now_and_then), and a create that cannot have
// its memory sweeps more of them and tries again (reclaim_now_and_then); so
// their memory comes back without a call ever paying for the whole
// directory. How many entries, and how often, is in files.h.
// Relies on: the locks and the removal of holds.cpp, under the lifetime rule
// written there; the user's directory (user_directory.cpp).

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "holds.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

// Removes this user's region files that nobody holds. Looks at `entries`
// entries of the directory at most, starting at `position`, takes those it
// looked at off `entries`, and returns where to go on from, 0 once it
// reached the end.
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

}  // namespace

void linux_files::sweep_now_and_then() { sweep_unless_too_soon(next_sweep_ms, sweep_interval_ms, sweep_entries); }

bool linux_files::reclaim_now_and_then() {
    return sweep_unless_too_soon(next_reclaim_ms, reclaim_interval_ms, reclaim_entries);
}

void linux_files::reset_sweep_after_fork() {
    sweep_position = 0;
    sweeping.store(false, std::memory_order_relaxed);
}

}  // namespace kestrum::platform
