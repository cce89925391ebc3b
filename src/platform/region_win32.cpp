// Named regions on Windows: paging-file-backed file-mapping objects. The
// kernel keeps an object alive while any process holds a handle to it and
// rounds its size up to whole pages, so the capacity of a region is the size
// of the view that MapViewOfFile gives for it.

#include <emmintrin.h>
#include <windows.h>

#include <cstring>

#include "region.h"

namespace kestrum::platform {

namespace {

HANDLE to_native(RegionHandle region) { return reinterpret_cast<HANDLE>(region); }
RegionHandle from_native(HANDLE handle) { return reinterpret_cast<RegionHandle>(handle); }

// The first zero byte in [bytes, bytes + limit), or null: memchr for zero.
// The msvcrt memchr that the DLL links scans byte by byte, twenty times
// slower than copying the same bytes; this compares 16 bytes at a time.
// Aligned 16-byte loads never cross a page, so they touch no page beyond
// the one that holds the zero byte or the limit.
__attribute__((target("sse2"))) const char* find_zero(const char* bytes, std::size_t limit) {
    const char* at = bytes;
    const char* end = bytes + limit;
    for (; at < end && reinterpret_cast<std::uintptr_t>(at) % 16 != 0; ++at) {
        if (*at == '\0') return at;
    }
    const __m128i zeros = _mm_setzero_si128();
    for (; end - at >= 16; at += 16) {
        __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(at));
        int found = _mm_movemask_epi8(_mm_cmpeq_epi8(block, zeros));
        if (found != 0) return at + __builtin_ctz(static_cast<unsigned>(found));
    }
    for (; at < end; ++at) {
        if (*at == '\0') return at;
    }
    return nullptr;
}

// A view of the whole region, unmapped when it goes out of scope.
class View {
public:
    explicit View(RegionHandle region)
        : bytes_(static_cast<char*>(MapViewOfFile(to_native(region), FILE_MAP_ALL_ACCESS, 0, 0, 0))) {
        MEMORY_BASIC_INFORMATION info;
        if (bytes_ != nullptr && VirtualQuery(bytes_, &info, sizeof info) == sizeof info) {
            capacity_ = info.RegionSize;
        }
    }
    ~View() {
        if (bytes_ != nullptr) UnmapViewOfFile(bytes_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    bool mapped() const { return capacity_ != 0; }
    char* bytes() const { return bytes_; }
    std::size_t capacity() const { return capacity_; }

private:
    char* bytes_;
    std::size_t capacity_ = 0;
};

}  // namespace

RegionHandle create_or_open_region(const char* name, std::uint32_t size) {
    return from_native(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name));
}

RegionHandle open_region(const char* name) {
    return from_native(OpenFileMappingA(FILE_MAP_ALL_ACCESS, TRUE, name));
}

bool close_region(RegionHandle region) { return CloseHandle(to_native(region)) != 0; }

Transfer put_text(RegionHandle region, const char* text) {
    View view(region);
    if (!view.mapped()) return Transfer::cannot_map;
    const char* end = find_zero(text, view.capacity());
    if (end == nullptr) return Transfer::does_not_fit;
    std::memcpy(view.bytes(), text, end - text + 1);
    return Transfer::done;
}

Transfer get_text(RegionHandle region, char* buffer) {
    View view(region);
    if (!view.mapped()) return Transfer::cannot_map;
    const char* end = find_zero(view.bytes(), view.capacity());
    if (end == nullptr) return Transfer::unterminated;
    std::memcpy(buffer, view.bytes(), end - view.bytes() + 1);
    return Transfer::done;
}

}  // namespace kestrum::platform
