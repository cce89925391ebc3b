// Processes, time, the table lock and the turn table on Linux.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "files.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

// What is this process's own, on a page that the kernel hands to a child
// made by fork as zeros, however the fork was made (MADV_WIPEONFORK): so a
// child never takes its parent's token or table for its own, also when no
// fork handler ran (_Fork, a raw fork system call).
struct OwnState {
    std::atomic<std::uint64_t> token;  // this process's token (see take_life_lock), once it has one
    std::atomic<int> settled;          // 1 once this process's state is its own
};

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

OwnState* const own = map_own_state();

// True in a process that has settled (see settle), and so in every child
// made by fork of one, where `own` starts as zeros.
std::atomic<bool> ever_settled{false};

// Prefers exclusive lockers, so a thread that registers a name is never
// starved by threads that keep updating theirs.
pthread_rwlock_t table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
bool table_locked_for_fork = false;

// Guards the making and changing of the turn table's mapping, and the
// taking of the life lock.
pthread_mutex_t process_state_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<void*> mapped_table{nullptr};
// The descriptor of the turn table file that this process uses (see
// take_life_lock). Never closed, also once another table has replaced it
// (see follow_removed_turn_table).
std::atomic<int> table_fd{-1};

void (*child_after_fork)() = nullptr;

// A thread that longjmp'd out of a call would hold the table lock for good;
// a fork then goes on without it rather than hang.
void before_fork() {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(wait_bound_ms / 1000 + 1);
    table_locked_for_fork = pthread_rwlock_timedwrlock(&table_lock, &until) == 0;
}
void parent_after_fork() {
    if (table_locked_for_fork) pthread_rwlock_unlock(&table_lock);
}

// In a child made by fork, before anything else: only the forking thread
// goes on, so the locks are made anew rather than unlocked (the table lock
// names the parent's thread as its writer, if any), and the child forgets
// the parent's token and regions. It keeps the turn table's mapping and
// descriptor: the table is the same for every process of the user.
void start_as_own_process() {
    own->token.store(0, std::memory_order_relaxed);
    const pthread_rwlock_t unlocked = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    table_lock = unlocked;
    const pthread_mutex_t unlocked_state = PTHREAD_MUTEX_INITIALIZER;
    process_state_lock = unlocked_state;
    linux_files::reset_sweep_after_fork();
    if (child_after_fork != nullptr) child_after_fork();
}

void child_after_fork_handler() {
    start_as_own_process();
    own->settled.store(1, std::memory_order_release);
}

// At the first call of a process, and at the first call of a child made by
// a fork that ran no fork handlers, which ever_settled tells apart: the
// child inherits it, while `own` comes to it as zeros. Such a child starts
// with the one thread that forked, so nothing of its parent's is used
// before this has run.
void settle() {
    bool inherited = ever_settled.load(std::memory_order_acquire);
    int unsettled = 0;
    if (!own->settled.compare_exchange_strong(unsettled, 1, std::memory_order_acq_rel)) return;
    if (inherited) start_as_own_process();
    ever_settled.store(true, std::memory_order_release);
}

// The thread's call in progress, so that a call that a signal handler makes
// while it interrupted one is told, and what a call left by longjmp still
// holds is given back (see CallScope). The model is fixed so that the
// library, also when loaded at run time, reaches it without a call that
// could allocate.
struct ThreadCall {
    bool in_progress;
    std::uintptr_t frame;  // where the call's frame began on the thread's stack
    bool holds_table_lock;
    void* turn;  // the turn it holds, if any, and its change (0 for none)
    std::uint64_t change;
};
thread_local ThreadCall this_call __attribute__((tls_model("initial-exec"))) = {};

void (*give_back_turn)(void* turn, std::uint64_t change) = nullptr;

// True when the call in progress on this thread can no longer be running: a
// call begun now starts at or above its frame on the same stack, which a
// frame still live below it would not allow, and not on the signal stack.
// A handler that interrupted the call runs below it, or on the signal stack.
bool call_in_progress_was_left(std::uintptr_t frame) {
    stack_t signal_stack;
    if (sigaltstack(nullptr, &signal_stack) != 0 || (signal_stack.ss_flags & SS_ONSTACK) != 0) return false;
    return frame >= this_call.frame;
}

// Gives back what a call left by longjmp held: its writer is gone, so what
// it was writing is known for broken by its region until the next write.
void give_back_what_was_left() {
    if (this_call.turn != nullptr && give_back_turn != nullptr) give_back_turn(this_call.turn, this_call.change);
    this_call.turn = nullptr;
    if (this_call.holds_table_lock) pthread_rwlock_unlock(&table_lock);
    this_call.holds_table_lock = false;
}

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
        std::uint64_t x = (static_cast<std::uint64_t>(now.tv_nsec) << 32) ^ static_cast<std::uint64_t>(now.tv_sec) ^
                          (static_cast<std::uint64_t>(getpid()) * 0x9e3779b97f4a7c15u);
        x = (x ^ (x >> 31)) * 0xbf58476d1ce4e5b9u;
        nonce = static_cast<std::uint32_t>(x ^ (x >> 29));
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
    int fd = table_fd.load(std::memory_order_relaxed);
    if (token == 0 && fd >= 0) {
        std::uint32_t nonce = fresh_nonce();
        std::uint64_t first = (static_cast<std::uint64_t>(nonce) * 0x9e3779b97f4a7c15u) >> 48;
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

std::uint64_t this_process() {
    std::uint64_t token = own->token.load(std::memory_order_relaxed);
    return token != 0 ? token : take_life_lock();
}

bool process_has_ended(std::uint64_t token) {
    std::uint64_t slot = token >> 32;
    std::uint64_t nonce = token & 0xffffffffu;
    if (slot >= life_slots || nonce == 0 || nonce == UINT32_MAX) return true;
    int fd = table_fd.load(std::memory_order_relaxed);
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

std::uint64_t milliseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Spins, then yields, then sleeps, so that many waiters do not keep the
// holder itself from running. A waiter that sleeps through the moments when
// the turn is free is not passed over for good: it claims the next turn.
void pause_briefly(unsigned round) {
    if (round < 128) {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    } else if (round < 256) {
        sched_yield();
    } else {
        timespec moment = {0, 50000};
        nanosleep(&moment, nullptr);
    }
}

CallScope::CallScope() {
    auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (this_call.in_progress) {
        if (!call_in_progress_was_left(frame)) {
            entered_ = false;
            return;
        }
        give_back_what_was_left();
    }
    this_call.in_progress = true;
    this_call.frame = frame;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_state_);
    if (own->settled.load(std::memory_order_acquire) == 0) settle();
}

CallScope::~CallScope() {
    if (!entered_) return;
    pthread_setcancelstate(previous_state_, nullptr);
    this_call.in_progress = false;
}

void CallScope::holding(void* turn, std::uint64_t change) {
    this_call.turn = turn;
    this_call.change = change;
}

void on_abandoned_call(void (*give_back)(void* turn, std::uint64_t change)) { give_back_turn = give_back; }

void lock_table_shared() {
    pthread_rwlock_rdlock(&table_lock);
    this_call.holds_table_lock = true;
}
void unlock_table_shared() {
    this_call.holds_table_lock = false;
    pthread_rwlock_unlock(&table_lock);
}
void lock_table_exclusive() {
    pthread_rwlock_wrlock(&table_lock);
    this_call.holds_table_lock = true;
}
void unlock_table_exclusive() {
    this_call.holds_table_lock = false;
    pthread_rwlock_unlock(&table_lock);
}

void on_fork(void (*child)()) {
    child_after_fork = child;
    pthread_atfork(before_fork, parent_after_fork, child_after_fork_handler);
}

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

namespace {

// This process's descriptor of its user's directory, with that user, as
// owner << 32 | descriptor; 0 before it has one. Set under
// process_state_lock. A descriptor replaced by another, once the directory
// was removed, is never closed: calls under way may still use it, and find
// nothing there.
std::atomic<std::uint64_t> own_directory{0};

bool is_removed(int fd) {
    struct stat entry;
    return fstat(fd, &entry) == 0 && entry.st_nlink == 0;
}

// Finds the user's directory anew, or makes it, with process_state_lock
// held. Through a descriptor, a process never reaches into what another
// user puts at the path once the user's directory is gone.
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

// The descriptor that `found`, a value of own_directory, holds for `owner`;
// -1 when it holds none, or one of another user's.
int directory_of(std::uint64_t found, uid_t owner) {
    return found != 0 && static_cast<uid_t>(found >> 32) == owner ? static_cast<int>(found & 0xffffffffu) : -1;
}

}  // namespace

int linux_files::user_directory(bool make) {
    uid_t owner = geteuid();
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

namespace {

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
            std::uint64_t token = own->token.load(std::memory_order_relaxed);
            if (token != 0 && !lock_life_range(fd, token >> 32, static_cast<std::uint32_t>(token))) {
                own->token.store(0, std::memory_order_relaxed);
            }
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
