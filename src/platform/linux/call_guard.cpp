// What Linux does around every call of the library (CallScope, region.h),
// and the lock of the process's region table.
//
// Holds: the thread's call in progress (ThreadCall), which tells a call that
// a signal handler makes while it interrupted one, and gives back what a call
// left by longjmp held; CallScope; the table lock, and what a fork does with
// it.
// Relies on: settle (fork.cpp), run at a process's first call, and at a
// fork child's, before anything else, while its state (process.cpp) says it
// has not settled; the give-back of a turn that exchange.cpp hands to
// on_abandoned_call.

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

#include "../region.h"
#include "process.h"

namespace kestrum::platform {

namespace {

// Prefers exclusive lockers, so a thread that registers a name is never
// starved by threads that keep updating theirs.
pthread_rwlock_t table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
bool table_locked_for_fork = false;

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

}  // namespace

// A thread that longjmp'd out of a call would hold the table lock for good;
// a fork then goes on without it rather than hang.
void lock_table_before_fork() {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(wait_bound_ms / 1000 + 1);
    table_locked_for_fork = pthread_rwlock_timedwrlock(&table_lock, &until) == 0;
}
void unlock_table_in_parent() {
    if (table_locked_for_fork) pthread_rwlock_unlock(&table_lock);
}
// Made anew rather than unlocked: the lock names the parent's thread as its
// writer, if any, and only the forking thread goes on in the child.
void remake_table_lock_in_child() {
    const pthread_rwlock_t unlocked = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    table_lock = unlocked;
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

}  // namespace kestrum::platform
