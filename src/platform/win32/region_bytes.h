// A region's bytes as a Windows read or write reaches them: a view of the
// file mapping (see change_mark.h for the change mark at its end).
#ifndef KESTRUM_PLATFORM_WIN32_REGION_BYTES_H
#define KESTRUM_PLATFORM_WIN32_REGION_BYTES_H

#include <cstddef>
#include <cstdint>

namespace kestrum::platform {

struct RegionBytes {
    char* view = nullptr;
    std::size_t size = 0;         // all of the view's bytes, the change mark's included
    std::size_t capacity = 0;     // bytes a text and its zero may take
    void* mapping = nullptr;      // a read's own mapping handle, which close_bytes closes
    bool view_kept = false;       // a held region's kept view, which close_bytes leaves mapped
    std::uint64_t turn_key = 0;   // for a read, the region's turn_key
};

}  // namespace kestrum::platform

#endif
