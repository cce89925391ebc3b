// The turn table on Windows (described in turns.h): a file mapping of the
// session's own, in the same namespace as the regions, under the name of
// turn_table_name.h.
//
// Holds: turn_table.
// Relies on: KERNEL32's file mappings alone.
//
// Its handle is kept open, never closed: a named object loses its name with
// its last handle, whatever views remain, and the processes that use the
// library must all find the same table. Threads that ask at the same moment
// map it once.

#include <windows.h>

#include <atomic>

#include "../region.h"
#include "turn_table_name.h"

namespace kestrum::platform {

namespace {

// Guards the mapping of the table, which is made once.
SRWLOCK turn_table_lock = SRWLOCK_INIT;
std::atomic<void*> mapped_table{nullptr};

void* map_turn_table() {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(turn_table_size), turn_table_name);
    if (mapping == nullptr) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info;
    if (view != nullptr && VirtualQuery(view, &info, sizeof info) == sizeof info && info.RegionSize >= turn_table_size) {
        return view;
    }
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(mapping);
    return nullptr;
}

}  // namespace

void* turn_table() {
    void* table = mapped_table.load(std::memory_order_acquire);
    if (table != nullptr) return table;
    AcquireSRWLockExclusive(&turn_table_lock);
    table = mapped_table.load(std::memory_order_relaxed);
    if (table == nullptr) {
        table = map_turn_table();
        mapped_table.store(table, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&turn_table_lock);
    return table;
}

}  // namespace kestrum::platform
