// Who owns this process's state after a fork, on Linux: a child made by fork
// forgets its parent's token and regions before anything else, also when no
// fork handler ran.
//
// Holds: the fork handlers (on_fork), and the settling at a first call that
// stands in for them after a fork that ran none (settle).
// Relies on: the page of the process's own state, which the kernel hands a
// fork child as zeros, and its lock (process.cpp); the table lock's fork
// helpers (call_guard.cpp); the sweep's reset (sweep.cpp).

#include <pthread.h>

#include <atomic>

#include "files.h"
#include "process.h"

namespace kestrum::platform {

namespace {

// True in a process that has settled (see settle), and so in every child
// made by fork of one, where `own` starts as zeros.
std::atomic<bool> ever_settled{false};

void (*child_after_fork)() = nullptr;

// In a child made by fork, before anything else: only the forking thread
// goes on, so the locks are made anew rather than unlocked (the table lock
// names the parent's thread as its writer, if any), and the child forgets
// the parent's token, regions and remembered read descriptors. It keeps the turn table's mapping and
// descriptor: the table is the same for every process of the user.
void start_as_own_process() {
    own->token.store(0, std::memory_order_relaxed);
    remake_table_lock_in_child();
    const pthread_mutex_t unlocked_state = PTHREAD_MUTEX_INITIALIZER;
    process_state_lock = unlocked_state;
    linux_files::reset_sweep_after_fork();
    forget_cached_reads();
    if (child_after_fork != nullptr) child_after_fork();
}

void child_after_fork_handler() {
    start_as_own_process();
    own->settled.store(1, std::memory_order_release);
}

}  // namespace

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

void on_fork(void (*child)()) {
    child_after_fork = child;
    pthread_atfork(lock_table_before_fork, unlock_table_in_parent, child_after_fork_handler);
}

}  // namespace kestrum::platform
