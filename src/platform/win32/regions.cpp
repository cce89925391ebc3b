// Named regions on Windows: paging-file-backed file-mapping objects. The
// kernel keeps an object alive while any process holds a handle to it and
// rounds its size up to whole pages, so the capacity of a region is the size
// of the view that MapViewOfFile gives for it. Bytes move by plain copies
// into and out of a view mapped for the length of one call.
//
// The change mark is the region's last 8 bytes, one of two words of the
// library's own. Nothing of the library's goes in front of the text, so a
// program that shares regions with plain copies reads and writes the same
// format as before; if such a program writes a text that runs into the mark,
// the word there is neither of the two, and a read takes the whole view for
// the text.

#include <windows.h>

#include <atomic>
#include <cstring>

#include "../region.h"
#include "turn_table_name.h"

namespace kestrum::platform {

namespace {

HANDLE to_native(std::uintptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::uintptr_t from_native(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

constexpr std::uint64_t mark_clear = 0x6b65737472756d30;     // "kestrum0"
constexpr std::uint64_t mark_changing = 0x6b65737472756d31;  // "kestrum1"

// Maps the whole region; the capacity is the view but its mark.
bool map_view(HANDLE region, RegionBytes& bytes) {
    void* view = MapViewOfFile(region, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == nullptr) return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        UnmapViewOfFile(view);
        return false;
    }
    bytes.access = from_native(view);
    bytes.size = info.RegionSize;
    bytes.capacity = info.RegionSize - change_mark_size;
    return true;
}

char* view_of(const RegionBytes& bytes) { return reinterpret_cast<char*>(bytes.access); }

// 32-bit and 64-bit processes share regions: the mark is one 8-byte word in
// both, at the end of a view that is whole pages long, so always aligned.
static_assert(change_mark_size == sizeof(std::uint64_t) && alignof(std::atomic<std::uint64_t>) == 8 &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "the change mark is laid out alike in every build");

std::atomic<std::uint64_t>& mark_of(const RegionBytes& bytes) {
    return *reinterpret_cast<std::atomic<std::uint64_t>*>(view_of(bytes) + bytes.size - change_mark_size);
}

}  // namespace

RegionHandle create_or_open_region(const Name& name, std::uint32_t size) {
    return from_native(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.text));
}

bool close_region(RegionHandle region) { return CloseHandle(to_native(region)) != 0; }

void forget_region(RegionHandle region) { CloseHandle(to_native(region)); }

bool open_for_writing(RegionHandle region, RegionBytes& bytes) { return map_view(to_native(region), bytes); }

bool open_for_reading(const Name& name, RegionBytes& bytes) {
    // Not inheritable: a child that another thread starts meanwhile must not
    // be handed a hold on the region.
    HANDLE region = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.text);
    if (region == nullptr) return false;
    if (!map_view(region, bytes)) {
        CloseHandle(region);
        return false;
    }
    bytes.owned = from_native(region);
    bytes.name = &name;
    std::uint64_t mark = mark_of(bytes).load(std::memory_order_relaxed);
    if (mark != mark_clear && mark != mark_changing) bytes.capacity += change_mark_size;
    return true;
}

bool copy_out(RegionBytes& bytes, std::size_t offset, char* to, std::size_t count) {
    std::memcpy(to, view_of(bytes) + offset, count);
    return true;
}

bool copy_in(const RegionBytes& bytes, const char* from, std::size_t count) {
    if (count == 0) return false;
    mark_of(bytes).store(mark_changing, std::memory_order_relaxed);
    // The mark is set before any byte of the text changes.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(view_of(bytes), from, count);
    // Every byte of the text is in place before the mark is cleared; bytes
    // that do not end with a zero are no whole text, and keep it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (from[count - 1] == '\0') mark_of(bytes).store(mark_clear, std::memory_order_relaxed);
    return true;
}

// The mark is read after the text's bytes, inside the reader's check of the
// turn's sequence, which orders it with them.
bool is_whole(const RegionBytes& bytes, std::size_t, const char*, std::size_t) {
    return mark_of(bytes).load(std::memory_order_relaxed) != mark_changing;
}

bool close_bytes(RegionBytes& bytes) {
    UnmapViewOfFile(view_of(bytes));
    return bytes.owned == 0 || CloseHandle(to_native(bytes.owned)) != 0;
}

// The turn table is a file mapping of its own, in the same namespace as the
// regions (turn_table_name.h). Its handle is kept open, never closed: a named
// object loses its name with its last handle, whatever views remain, and the
// processes that use the library must all find the same table. A handle of a
// mapping that unmap_turn_table gives back stays open too, which costs one
// handle in a rare race.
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

void unmap_turn_table(void* table) { UnmapViewOfFile(table); }

}  // namespace kestrum::platform
