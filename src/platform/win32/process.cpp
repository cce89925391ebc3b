// Processes, time and the table lock on Windows, with KERNEL32 alone.

#include <windows.h>

#include <atomic>

#include "../region.h"

namespace kestrum::platform {

namespace {

// A process is known by its id together with the low half of its creation
// time, so that a later process given the same id is never taken for it.
std::uint64_t token_of(DWORD process_id, const FILETIME& created) {
    return (static_cast<std::uint64_t>(created.dwLowDateTime) << 32) | process_id;
}

std::atomic<std::uint64_t> own_token{0};

SRWLOCK table_lock = SRWLOCK_INIT;

}  // namespace

std::uint64_t this_process() {
    std::uint64_t token = own_token.load(std::memory_order_relaxed);
    if (token == 0) {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
        token = token_of(GetCurrentProcessId(), created);
        own_token.store(token, std::memory_order_relaxed);
    }
    return token;
}

bool process_has_ended(std::uint64_t token) {
    auto process_id = static_cast<DWORD>(token & 0xffffffffu);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    // A process that cannot be opened for want of rights is alive; one whose
    // id names nothing has ended.
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    FILETIME created, exited, kernel, user;
    DWORD exit_code = 0;
    bool ended = !GetProcessTimes(process, &created, &exited, &kernel, &user) ||
                 token_of(process_id, created) != token ||
                 (GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE);
    CloseHandle(process);
    return ended;
}

std::uint64_t milliseconds_now() { return GetTickCount64(); }

// Spins, then yields, then sleeps, so that many waiters do not keep the
// holder itself from running. A waiter that sleeps through the moments when
// the turn is free is not passed over for good: it claims the next turn.
void pause_briefly(unsigned round) {
    if (round < 128) {
        YieldProcessor();
    } else if (round < 256) {
        SwitchToThread();
    } else {
        Sleep(1);
    }
}

CancellationHeldOff::CancellationHeldOff() = default;
CancellationHeldOff::~CancellationHeldOff() = default;

void lock_table_shared() { AcquireSRWLockShared(&table_lock); }
void unlock_table_shared() { ReleaseSRWLockShared(&table_lock); }
void lock_table_exclusive() { AcquireSRWLockExclusive(&table_lock); }
void unlock_table_exclusive() { ReleaseSRWLockExclusive(&table_lock); }

void on_fork(void (*)()) {}

}  // namespace kestrum::platform
