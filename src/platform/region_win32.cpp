// Named regions on Windows: paging-file-backed file-mapping objects. The
// kernel keeps an object alive while any process holds a handle to it and
// rounds its size up to whole pages, so the capacity of a region is the size
// of the view that MapViewOfFile gives for it.

#include <windows.h>

#include <cstring>

#include "find_zero.h"
#include "region.h"

namespace kestrum::platform {

namespace {

HANDLE to_native(RegionHandle region) { return reinterpret_cast<HANDLE>(region); }
RegionHandle from_native(HANDLE handle) { return reinterpret_cast<RegionHandle>(handle); }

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

bool close_region(RegionHandle region) { return CloseHandle(to_native(region)) != 0; }

Transfer put_text(RegionHandle region, const char* text) {
    View view(region);
    if (!view.mapped()) return Transfer::cannot_map;
    const char* end = find_zero(text, view.capacity());
    if (end == nullptr) return Transfer::does_not_fit;
    std::memcpy(view.bytes(), text, end - text + 1);
    return Transfer::done;
}

namespace {

bool copy_text(HANDLE region, char* buffer) {
    View view(from_native(region));
    if (!view.mapped()) return false;
    const char* end = find_zero(view.bytes(), view.capacity());
    if (end == nullptr) return false;
    std::memcpy(buffer, view.bytes(), end - view.bytes() + 1);
    return true;
}

}  // namespace

bool read_text(const char* name, char* buffer) {
    HANDLE region = OpenFileMappingA(FILE_MAP_ALL_ACCESS, TRUE, name);
    if (region == nullptr) return false;
    bool copied = copy_text(region, buffer);
    bool closed = CloseHandle(region) != 0;
    return copied && closed;
}

}  // namespace kestrum::platform
