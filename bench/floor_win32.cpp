/*
 * Implements the floor on named Windows file mappings, with the mapping's handle as the region. An
 * update maps a view through the handle its caller keeps, and a read opens a second handle by name
 * and closes it again. No step removes a name: the mapping ends with its last handle and view, so
 * the creator has to hold its handle for as long as others read.
 */
#include <windows.h>

#include <cstring>

#include "floor.h"

namespace floor_calls {

namespace {

// Bit n of an affinity mask stands for CPU n, so 1 is CPU 0.
constexpr DWORD_PTR measuring_cpu_mask = 1;

}  // namespace

std::uintptr_t create(const char* name, std::size_t size) {
    // The size goes into the low 32 bits with a high half of 0, so a region has to be smaller than
    // 4 GiB. A failure gives a null handle, which becomes a zero region.
    return reinterpret_cast<std::uintptr_t>(CreateFileMappingA(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), name));
}

void close(const char*, std::uintptr_t region) { CloseHandle(reinterpret_cast<HANDLE>(region)); }

void update(std::uintptr_t region, std::size_t, const char* text, std::size_t length) {
    // A length of 0 maps everything up to the mapping's end, which is why the size parameter is
    // unused.
    void* view = MapViewOfFile(reinterpret_cast<HANDLE>(region), FILE_MAP_ALL_ACCESS, 0, 0, 0);
    std::memcpy(view, text, length);
    UnmapViewOfFile(view);
}

void read(const char* name, std::size_t, char* buffer, std::size_t length) {
    HANDLE region = OpenFileMappingA(FILE_MAP_ALL_ACCESS, TRUE, name);
    void* view = MapViewOfFile(region, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    std::memcpy(buffer, view, length);
    UnmapViewOfFile(view);
    CloseHandle(region);
}

void create_write_close(const char* name, std::size_t size, const char* text, std::size_t length) {
    std::uintptr_t region = create(name, size);
    update(region, size, text, length);
    close(name, region);
}

// A mapping backed by the paging file commits all of its memory when it is
// made: the floor above reserves it already.
void create_reserve_write_close(const char* name, std::size_t size, const char* text, std::size_t length) {
    create_write_close(name, size, text, length);
}

void pin_to_one_cpu() { SetThreadAffinityMask(GetCurrentThread(), measuring_cpu_mask); }

void keep_off_measuring_cpu() {
    // If the query fails, both masks stay 0, so others is 0 too and the thread's affinity is left
    // as it was.
    DWORD_PTR allowed = 0, all = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &allowed, &all);
    DWORD_PTR others = allowed & ~measuring_cpu_mask;
    // On a machine of one CPU the thread shares it.
    if (others != 0) SetThreadAffinityMask(GetCurrentThread(), others);
}

const char* description() {
    return "Create/OpenFileMappingA + MapViewOfFile + memcpy + UnmapViewOfFile (+ CloseHandle)";
}

}  // namespace floor_calls
