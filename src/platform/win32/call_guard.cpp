// What Windows does around every call of the library (CallScope, region.h),
// and the lock of the process's region table.
//
// Holds: the table lock; CallScope, on_abandoned_call and on_fork, which
// have nothing to do: Windows has neither signals that interrupt a thread,
// nor fork, nor cancellation.
// Relies on: KERNEL32's slim reader/writer locks.

#include <windows.h>

#include <cstdint>

#include "../region.h"

namespace kestrum::platform {

namespace {

SRWLOCK table_lock = SRWLOCK_INIT;

}  // namespace

CallScope::CallScope() = default;
CallScope::~CallScope() = default;
void CallScope::holding(void*, std::uint64_t) {}
void on_abandoned_call(void (*)(void*, std::uint64_t)) {}

void lock_table_shared() { AcquireSRWLockShared(&table_lock); }
void unlock_table_shared() { ReleaseSRWLockShared(&table_lock); }
void lock_table_exclusive() { AcquireSRWLockExclusive(&table_lock); }
void unlock_table_exclusive() { ReleaseSRWLockExclusive(&table_lock); }

void on_fork(void (*)()) {}

}  // namespace kestrum::platform
