// The process's own state on Windows: its token, and how a token's process
// is told ended (this_process, process_has_ended), by life events.
//
// Holds: the token, the life events.
// Relies on: KERNEL32 alone: the process's id and creation time, and named
// events in the session's namespace.

#include <windows.h>

#include <atomic>
#include <cstring>

#include "../region.h"

namespace kestrum::platform {

namespace {

// A process is known by its id together with the low half of its creation
// time, so that a later process given the same id is never taken for it.
std::uint64_t token_of(DWORD process_id, const FILETIME& created) {
    return (static_cast<std::uint64_t>(created.dwLowDateTime) << 32) | process_id;
}

// Whether a token's process lives is told by a named event of its own,
// kestrum-life-v3-TOKEN, in the session's namespace beside the regions: the
// process makes it before it takes its first turn and keeps its handle, so
// the name is there for exactly as long as the process lives (the system
// closes every handle of a process that ends, however it ends). A token
// that names a live process which never used the library, a system process
// say, or garbage, names no event, and has ended. Asking whether the
// process itself still runs would take those for live holders for good.
constexpr std::size_t life_name_size = sizeof "kestrum-life-v3-0123456789abcdef";

void life_name(std::uint64_t token, char (&name)[life_name_size]) {
    static const char prefix[] = "kestrum-life-v3-";
    std::memcpy(name, prefix, sizeof prefix - 1);
    char* at = name + sizeof prefix - 1;
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(token >> shift) & 0xf];
    *at = '\0';
}

// This process's token once it has one; made under own_token_lock.
std::atomic<std::uint64_t> own_token{0};
SRWLOCK own_token_lock = SRWLOCK_INIT;

std::uint64_t make_own_token() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    std::uint64_t token = token_of(GetCurrentProcessId(), created);
    char name[life_name_size];
    life_name(token, name);
    // Kept open for the process's life, so the name lasts at least as long
    // as the process. It may exist already: another copy of the library in
    // this process made it, which then shares the token.
    HANDLE life = CreateEventA(nullptr, TRUE, FALSE, name);
    return life != nullptr ? token : 0;
}

}  // namespace

std::uint64_t this_process() {
    std::uint64_t token = own_token.load(std::memory_order_acquire);
    if (token != 0) return token;
    AcquireSRWLockExclusive(&own_token_lock);
    token = own_token.load(std::memory_order_relaxed);
    if (token == 0) {
        token = make_own_token();
        own_token.store(token, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&own_token_lock);
    return token;
}

bool process_has_ended(std::uint64_t token) {
    char name[life_name_size];
    life_name(token, name);
    HANDLE life = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (life != nullptr) {
        CloseHandle(life);
        return false;
    }
    // Any other failure cannot tell: a process that may live is waited for.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace kestrum::platform
