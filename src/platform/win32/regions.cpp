// Named regions on Windows: paging-file-backed file-mapping objects. The
// kernel keeps an object alive while any process holds a handle to it and
// rounds its size up to whole pages, so the capacity of a region is the size
// of the view that MapViewOfFile gives for it, less its change mark. A region
// this process holds keeps its view for as long as it is held, if it is small
// enough (see KeptView), so that an update maps nothing; a read maps a view
// for the length of the call.
//
// Holds: create_or_open_region, join_region, close_region, forget_region,
// turn_key, mapping_of, open_for_writing, open_for_reading, close_bytes, the
// kept views, page_size.
// Relies on: key_of (names.cpp); the change mark (change_mark.h), which a
// read looks at to know how much of the view is text.

#include <windows.h>

#include <atomic>

#include "../region.h"
#include "change_mark.h"
#include "mappings.h"
#include "names.h"

namespace kestrum::platform {

namespace {

HANDLE to_native(std::uintptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::uintptr_t from_native(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Maps the whole region; the capacity is the view but its mark.
bool map_view(HANDLE region, RegionBytes& bytes) {
    void* view = MapViewOfFile(region, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == nullptr) return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        UnmapViewOfFile(view);
        return false;
    }
    bytes.view = static_cast<char*>(view);
    bytes.size = info.RegionSize;
    bytes.capacity = info.RegionSize - change_mark_size;
    return true;
}

// A held region's mapping with the view it keeps. Mapping and unmapping a
// view is two trips into the kernel (or to the Wine server) on every call, so
// a held region keeps one; the handle of such a region is the address of its
// entry here, and that of any other the mapping's own handle. Views are kept
// only of regions up to kept_view_limit and up to kept_views_budget in all,
// so that holding many large regions does not take a 32-bit process's
// address space. An entry is claimed by the exchange of `in_use` and given
// back by close_region; in between, its other members are written only by
// the thread that claimed it, before the handle is handed out.
struct KeptView {
    std::atomic<bool> in_use{false};
    HANDLE mapping = nullptr;
    RegionBytes bytes;
};
constexpr std::size_t kept_view_limit = 1024 * 1024;
constexpr std::size_t kept_views_budget = 32 * 1024 * 1024;
KeptView kept_views[512];
std::atomic<std::size_t> kept_view_bytes{0};

KeptView* kept_view_of(RegionHandle region) {
    auto* entry = reinterpret_cast<KeptView*>(region);
    return entry >= kept_views && entry < kept_views + sizeof kept_views / sizeof kept_views[0] ? entry : nullptr;
}

// The handle of the region `mapping`: its kept view's entry, when a view of
// it can be kept, or else the mapping's own handle.
RegionHandle keep_view(HANDLE mapping) {
    RegionBytes bytes;
    if (!map_view(mapping, bytes)) return from_native(mapping);
    if (bytes.size <= kept_view_limit) {
        if (kept_view_bytes.fetch_add(bytes.size, std::memory_order_relaxed) + bytes.size <= kept_views_budget) {
            for (KeptView& entry : kept_views) {
                if (entry.in_use.load(std::memory_order_relaxed) ||
                    entry.in_use.exchange(true, std::memory_order_acquire)) {
                    continue;
                }
                entry.mapping = mapping;
                entry.bytes = bytes;
                entry.bytes.view_kept = true;
                return reinterpret_cast<RegionHandle>(&entry);
            }
        }
        kept_view_bytes.fetch_sub(bytes.size, std::memory_order_relaxed);
    }
    UnmapViewOfFile(bytes.view);
    return from_native(mapping);
}

}  // namespace

std::size_t page_size() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
}

RegionHandle create_or_open_region(const Name& name, std::uint32_t size) {
    // The change mark takes the bytes past the host's size (capacity_for). A
    // size of 0 stays 0, which the system refuses.
    DWORD with_mark = size == 0 ? 0 : static_cast<DWORD>(size + change_mark_size);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, with_mark, name.text);
    return mapping == nullptr ? no_region : keep_view(mapping);
}

RegionHandle join_region(const Name& name) {
    // Not inheritable, as a read's handle (open_for_reading).
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.text);
    return mapping == nullptr ? no_region : keep_view(mapping);
}

HANDLE mapping_of(RegionHandle region) {
    KeptView* kept = kept_view_of(region);
    return kept != nullptr ? kept->mapping : to_native(region);
}

std::uint64_t turn_key(const Name& name, RegionHandle region) { return key_of(name, mapping_of(region)); }

bool close_region(RegionHandle region) {
    KeptView* kept = kept_view_of(region);
    if (kept == nullptr) return CloseHandle(to_native(region)) != 0;
    UnmapViewOfFile(kept->bytes.view);
    kept_view_bytes.fetch_sub(kept->bytes.size, std::memory_order_relaxed);
    bool closed = CloseHandle(kept->mapping) != 0;
    kept->in_use.store(false, std::memory_order_release);
    return closed;
}

// Windows has no fork: no process is ever handed its parent's handles.
void forget_region(RegionHandle region) { close_region(region); }

bool open_for_writing(RegionHandle region, RegionBytes& bytes) {
    if (KeptView* kept = kept_view_of(region)) {
        bytes = kept->bytes;
        return true;
    }
    return map_view(to_native(region), bytes);
}

bool open_for_reading(const Name& name, RegionBytes& bytes) {
    // Not inheritable: a child that another thread starts meanwhile must not
    // be handed a hold on the region.
    HANDLE region = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.text);
    if (region == nullptr) return false;
    if (!map_view(region, bytes)) {
        CloseHandle(region);
        return false;
    }
    bytes.mapping = region;
    bytes.turn_key = key_of(name, region);
    // A peer that writes with plain copies may have run its text into the
    // mark: the whole view is then its text's room, as that peer sees it.
    std::uint64_t mark = mark_of(bytes).load(std::memory_order_relaxed);
    if (mark != mark_clear && mark != mark_changing) bytes.capacity += change_mark_size;
    return true;
}

bool close_bytes(RegionBytes& bytes) {
    if (bytes.view_kept) return true;
    UnmapViewOfFile(bytes.view);
    return bytes.mapping == nullptr || CloseHandle(static_cast<HANDLE>(bytes.mapping)) != 0;
}

}  // namespace kestrum::platform
