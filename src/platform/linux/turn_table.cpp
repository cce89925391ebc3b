// The turn table on Linux (described in turns.h): the file "turns" in the
// user's directory, mapped shared, and followed to the one made since when
// it is removed.
//
// Holds: turn_table, follow_removed_turn_table, and the table file's
// descriptor, which the life locks lie on (turn_table_descriptor).
// Relies on: the user's directory (user_directory.cpp); make_and_link
// (files.h); process_state_lock (process.cpp), under which the mapping and
// the descriptor are made and changed; carry_life_lock_to (process.cpp).

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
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

// Made and changed under process_state_lock.
std::atomic<void*> mapped_table{nullptr};
// The descriptor of the turn table file that this process uses (see the life
// locks in process.cpp). Never closed, also once another table has replaced
// it (see follow_removed_turn_table).
std::atomic<int> table_fd{-1};

// The file `file_name` in `directory`, open, when it is a usable table;
// otherwise -1, with errno ENOENT when nothing is there.
int open_usable_table(int directory, const char* file_name, uid_t owner) {
    int fd = openat(directory, file_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat file;
    if (fstat(fd, &file) == 0 && is_usable_turn_table(file, owner)) return fd;
    close(fd);
    errno = EEXIST;
    return -1;
}

// The user's turn table file, "turns" in the user's directory, made there
// complete and then linked (make_and_link) if it is not there yet, so that
// nobody sees a half-made one; of processes making one at once, all but the
// first find it made.
int open_turn_table_file(int directory, uid_t owner) {
    if (directory < 0) return -1;
    int fd = open_usable_table(directory, turn_table_file_name, owner);
    if (fd >= 0 || errno != ENOENT) return fd;
    switch (make_and_link(directory, turn_table_file_name, turn_table_size, [](int) { return true; }, fd)) {
        case Made::made: return fd;
        case Made::name_taken: return open_usable_table(directory, turn_table_file_name, owner);
        case Made::no_memory:
        case Made::failed: return -1;
    }
    return -1;
}

void* map_table(int fd) {
    void* table = fd < 0 ? MAP_FAILED : mmap(nullptr, turn_table_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return table != MAP_FAILED ? table : nullptr;
}

}  // namespace

int turn_table_descriptor() { return table_fd.load(std::memory_order_relaxed); }

void* turn_table() {
    void* table = mapped_table.load(std::memory_order_acquire);
    if (table != nullptr) return table;
    int directory = user_directory(true);
    pthread_mutex_lock(&process_state_lock);
    table = mapped_table.load(std::memory_order_relaxed);
    if (table == nullptr) {
        if (table_fd.load(std::memory_order_relaxed) < 0) {
            table_fd.store(open_turn_table_file(directory, geteuid()), std::memory_order_relaxed);
        }
        table = map_table(table_fd.load(std::memory_order_relaxed));
        mapped_table.store(table, std::memory_order_release);
    }
    pthread_mutex_unlock(&process_state_lock);
    return table;
}

// A directory and table removed under the processes that use them (by a
// person, or by logind's RemoveIPC at a user's last logout) would leave them
// apart from the processes that start later, which make both anew. So, now
// and then, a process that finds its table's file or its directory no longer
// linked takes the directory and the table now at their paths, found or made
// as at its first call, for the calls that start after. It keeps its token
// when the new table lets it take the same lock, and keeps the old table's
// descriptor and mapping: calls still under way finish there, and closing
// would drop its life lock, which their turns name. Only those calls, in a
// table that nobody starts using any more, may meet a token they cannot
// tell ended or not in the new table. A process that has no table yet makes
// no directory here.
bool linux_files::follow_removed_turn_table() {
    int old_table = table_fd.load(std::memory_order_relaxed);
    std::uint64_t old_directory = own_directory.load();
    bool table_removed = old_table >= 0 && is_removed(old_table);
    if (!table_removed && !(old_directory != 0 && is_removed(static_cast<int>(old_directory & 0xffffffffu)))) {
        return false;
    }
    pthread_mutex_lock(&process_state_lock);
    if (table_fd.load(std::memory_order_relaxed) == old_table && own_directory.load() == old_directory) {
        uid_t owner = geteuid();
        int directory = find_own_directory(owner, table_removed);
        int fd = table_removed ? open_turn_table_file(directory, owner) : -1;
        if (void* table = map_table(fd)) {
            carry_life_lock_to(fd);
            table_fd.store(fd, std::memory_order_relaxed);
            mapped_table.store(table, std::memory_order_release);
        } else if (fd >= 0) {
            close(fd);
        }
    }
    pthread_mutex_unlock(&process_state_lock);
    return true;
}

}  // namespace kestrum::platform
