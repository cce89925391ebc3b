// The process's own state on Linux: its token, and how a token's process is
// told ended (this_process, process_has_ended), by life locks.
//
// Holds: the page of this process's own state (OwnState), which a child made
// by fork gets as zeros; the lock of that state; the life locks.
// Relies on: the turn table file's descriptor (turn_table.cpp), on which the
// life locks lie and which this process never closes; the fork handlers and
// the settling that make the state a child's own (fork.cpp); the page size
// (regions.cpp); mix_bits (files.h).

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "files.h"
#include "process.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

OwnState* map_own_state() {
    static OwnState unwiped{};
    void* page = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return &unwiped;
    // Without the kernel's help (before Linux 4.14) only the fork handlers
    // tell a child from its parent.
    if (madvise(page, page_size(), MADV_WIPEONFORK) != 0) {
        munmap(page, page_size());
        return &unwiped;
    }
    return new (page) OwnState{};
}

}  // namespace

OwnState* const own = map_own_state();

pthread_mutex_t process_state_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Life locks: how a process is known, and told ended.
// - Every process that takes a turn holds a POSIX record lock (F_SETLK, not
//   an open-file-description lock) on a range of the turn table file that
//   lies beyond its end and is its own: the range of slot S begins at
//   (S + 1) << 32 and is 1 + N bytes long, N a random nonce of 32 bits. Its
//   token is S << 32 | N.
// - The kernel drops such a lock when its process ends in any way, and when
//   it runs exec, as the descriptor is close-on-exec. A child made by any
//   kind of fork does not inherit it. None of that depends on /proc, on
//   process ids or on the PID namespace.
// - A token's process has ended when its slot's first byte bears no lock of
//   another process, or a lock of another length: that of a later process
//   that took the slot, whose nonce differs but by a chance of 2^-32. A
//   token of no slot is garbage and has ended too.
// - Closing any descriptor of a file drops all of the process's record locks
//   on it. So the library opens the turn table file once per process and
//   never closes it, and nothing else in a process that uses the library may
//   open that file.
constexpr std::uint64_t life_slots = std::uint64_t{1} << 16;

off_t life_lock_start(std::uint64_t slot) { return static_cast<off_t>((slot + 1) << 32); }

std::uint32_t fresh_nonce() {
    std::uint32_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        nonce = static_cast<std::uint32_t>(mix_bits((static_cast<std::uint64_t>(now.tv_nsec) << 32) ^
                                                    static_cast<std::uint64_t>(now.tv_sec) ^
                                                    (static_cast<std::uint64_t>(getpid()) * mix_increment)));
    }
    // A range of 1 + nonce bytes stays inside its slot's 2^32.
    return nonce == 0 || nonce == UINT32_MAX ? 1 : nonce;
}

bool lock_life_range(int fd, std::uint64_t slot, std::uint32_t nonce) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = life_lock_start(slot);
    lock.l_len = static_cast<off_t>(nonce) + 1;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

std::uint64_t take_life_lock() {
    pthread_mutex_lock(&process_state_lock);
    std::uint64_t token = own->token.load(std::memory_order_relaxed);
    int fd = turn_table_descriptor();
    if (token == 0 && fd >= 0) {
        std::uint32_t nonce = fresh_nonce();
        std::uint64_t first = (static_cast<std::uint64_t>(nonce) * mix_increment) >> 48;
        for (std::uint64_t i = 0; i < life_slots; ++i) {
            std::uint64_t slot = (first + i) % life_slots;
            if (lock_life_range(fd, slot, nonce)) {
                token = slot << 32 | nonce;
                break;
            }
            // Taken by a live process: try the next. Anything else (no locks
            // to spare, say) leaves this process without a token for now.
            if (errno != EAGAIN && errno != EACCES) break;
        }
        own->token.store(token, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&process_state_lock);
    return token;
}

}  // namespace

// Runs with process_state_lock held, as take_life_lock does, so that no
// thread takes a token meanwhile.
void carry_life_lock_to(int fd) {
    std::uint64_t token = own->token.load(std::memory_order_relaxed);
    if (token != 0 && !lock_life_range(fd, token >> 32, static_cast<std::uint32_t>(token))) {
        own->token.store(0, std::memory_order_relaxed);
    }
}

std::uint64_t this_process() {
    std::uint64_t token = own->token.load(std::memory_order_relaxed);
    return token != 0 ? token : take_life_lock();
}

bool process_has_ended(std::uint64_t token) {
    std::uint64_t slot = token >> 32;
    std::uint64_t nonce = token & 0xffffffffu;
    if (slot >= life_slots || nonce == 0 || nonce == UINT32_MAX) return true;
    int fd = turn_table_descriptor();
    // Without the table's descriptor nothing can be told; a process that
    // may be alive is waited for.
    if (fd < 0) return false;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = life_lock_start(slot);
    probe.l_len = 1;
    int result;
    do {
        result = fcntl(fd, F_GETLK, &probe);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return false;
    return probe.l_type == F_UNLCK || probe.l_start != life_lock_start(slot) ||
           probe.l_len != static_cast<off_t>(nonce) + 1;
}

}  // namespace kestrum::platform
