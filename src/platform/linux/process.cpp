// Processes, time, the table lock and the turn table on Linux.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "files.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

std::uint64_t decimal_at(const char* at) {
    std::uint64_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    return value;
}

// A process is known by its id together with the low half of its start time,
// so that a later process given the same id is never taken for it. The start
// time is field 22 of /proc/PID/stat, after the command name in parentheses,
// which may itself hold spaces and parentheses. The state (field 3) and the
// count of threads (field 20) tell whether it has exited and waits only to be
// reaped: a zombie with one thread. A process whose first thread has ended
// shows as a zombie too, while its other threads go on.
bool start_time_of(pid_t process, std::uint64_t& start_time, bool& exited) {
    char path[path_size];
    *append(append_decimal(append(path, "/proc/"), static_cast<unsigned>(process)), "/stat") = '\0';

    char stat[1024];
    ssize_t length = -1;
    {
        Descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return false;
        length = read(fd.get(), stat, sizeof stat - 1);
    }
    if (length <= 0) return false;
    char* field = nullptr;
    for (char* c = stat; c < stat + length; ++c) {
        if (*c == ')') field = c + 1;
    }
    if (field == nullptr) return false;
    stat[length] = '\0';
    // Fields 3 to 22, one space before each.
    const char* fields[20];
    int count = 0;
    for (char* c = field; *c != '\0' && count < 20; ++c) {
        if (*c == ' ') fields[count++] = c + 1;
    }
    if (count < 20) return false;
    exited = (fields[0][0] == 'Z' || fields[0][0] == 'X') && decimal_at(fields[20 - 3]) <= 1;
    start_time = decimal_at(fields[22 - 3]);
    return true;
}

std::uint64_t token_of(pid_t process, std::uint64_t start_time) {
    return (start_time << 32) | static_cast<std::uint32_t>(process);
}

// Cleared in a child made by fork, which is a process of its own.
std::atomic<std::uint64_t> own_token{0};

// Prefers exclusive lockers, so a thread that registers a name is never
// starved by threads that keep updating theirs.
pthread_rwlock_t table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void (*child_after_fork)() = nullptr;

void before_fork() { pthread_rwlock_wrlock(&table_lock); }
void parent_after_fork() { pthread_rwlock_unlock(&table_lock); }
void child_after_fork_handler() {
    own_token.store(0, std::memory_order_relaxed);
    // Only the forking thread goes on in the child. The lock it took before
    // the fork is made anew rather than unlocked: it names the parent's
    // thread as its writer.
    const pthread_rwlock_t unlocked = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    table_lock = unlocked;
    linux_files::reset_sweep_after_fork();
    if (child_after_fork != nullptr) child_after_fork();
}

}  // namespace

std::uint64_t this_process() {
    std::uint64_t token = own_token.load(std::memory_order_relaxed);
    if (token == 0) {
        pid_t self = getpid();
        std::uint64_t start_time = 0;
        bool exited = false;
        // Unknown for now (no descriptor to spare, say): others would take a
        // token with the wrong start time for that of an ended process.
        if (!start_time_of(self, start_time, exited)) return 0;
        token = token_of(self, start_time);
        own_token.store(token, std::memory_order_relaxed);
    }
    return token;
}

bool process_has_ended(std::uint64_t token) {
    auto process = static_cast<pid_t>(token & 0xffffffffu);
    std::uint64_t start_time = 0;
    bool exited = false;
    if (!start_time_of(process, start_time, exited)) return errno == ENOENT || errno == ESRCH;
    return exited || token_of(process, start_time) != token;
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

CancellationHeldOff::CancellationHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_state_); }
CancellationHeldOff::~CancellationHeldOff() { pthread_setcancelstate(previous_state_, nullptr); }

void lock_table_shared() { pthread_rwlock_rdlock(&table_lock); }
void unlock_table_shared() { pthread_rwlock_unlock(&table_lock); }
void lock_table_exclusive() { pthread_rwlock_wrlock(&table_lock); }
void unlock_table_exclusive() { pthread_rwlock_unlock(&table_lock); }

void on_fork(void (*child)()) {
    child_after_fork = child;
    pthread_atfork(before_fork, parent_after_fork, child_after_fork_handler);
}

namespace {

// The user's turn table file (see turns.h). It is made complete and then
// linked (make_and_link), so nobody sees a half-made one; a file there is
// used only when it is this user's alone, linked once, and of the right size.
int open_turn_table_file(uid_t owner) {
    char path[path_size];
    turn_table_path(owner, path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Descriptor fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() >= 0) {
            struct stat file;
            bool usable = fstat(fd.get(), &file) == 0 && is_own_file_linked_once(file, owner) &&
                          file.st_size == static_cast<off_t>(turn_table_size);
            return usable ? fd.release() : -1;
        }
        if (errno != ENOENT) return -1;
        int made = -1;
        switch (make_and_link(path, turn_table_size, [](int) { return true; }, made)) {
            case Made::made: return made;
            // Another process linked its table first: use that one.
            case Made::name_taken: continue;
            case Made::no_memory:
            case Made::failed: return -1;
        }
    }
    return -1;
}

}  // namespace

void* map_turn_table() {
    Descriptor fd(open_turn_table_file(geteuid()));
    if (fd.get() < 0) return nullptr;
    void* table = mmap(nullptr, turn_table_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    return table == MAP_FAILED ? nullptr : table;
}

void unmap_turn_table(void* table) { munmap(table, turn_table_size); }

}  // namespace kestrum::platform
