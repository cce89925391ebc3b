// A region's bytes as a Linux read or write reaches them: the region file's
// descriptor (see region_file.h for the file's layout, bytes.cpp for how a
// text is stored and loaded).
#ifndef KESTRUM_PLATFORM_LINUX_REGION_BYTES_H
#define KESTRUM_PLATFORM_LINUX_REGION_BYTES_H

#include <cstddef>
#include <cstdint>

namespace kestrum::platform {

struct CachedRead;

struct RegionBytes {
    int fd = -1;
    bool fd_owned = false;       // a read's own descriptor, which close_bytes closes
    std::size_t capacity = 0;    // bytes a text and its zero may take
    const Name* name = nullptr;  // the region a read expects to find
    std::uint64_t turn_key = 0;  // for a read, the region's turn_key
    // For a read: the remembered descriptor's entry that this read has
    // claimed (read_cache.cpp), and the user the read runs as.
    struct CachedRead* cached = nullptr;
    unsigned owner = 0;
};

}  // namespace kestrum::platform

#endif
