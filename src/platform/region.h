// Named shared-memory regions: everything the library needs from the
// operating system. One implementation per platform; the build picks the file.
//
// Contract shared by every implementation:
// - Names are zero-terminated 8-bit strings taken byte for byte. Every process
//   that names a region reaches the same region.
// - A region lives while at least one handle to it is open in some process;
//   when the last is closed, or the last holder ends in any way, the region
//   and its text are gone.
// - A new region holds only zero bytes. Its capacity is fixed by its creator:
//   the requested size rounded up to whole pages. A later create_or_open of
//   the name joins it as it is.
// - Handles are not inherited by child processes.
// - No mapping of a region outlives the call that made it.
#ifndef KESTRUM_PLATFORM_REGION_H
#define KESTRUM_PLATFORM_REGION_H

#include <cstddef>
#include <cstdint>

namespace kestrum::platform {

// Opaque handle of an open region; no_region means "none".
using RegionHandle = std::uintptr_t;
inline constexpr RegionHandle no_region = 0;

// Creates the region `name` with `size` bytes, or opens it when it already
// exists. Returns no_region when it can be neither created nor opened
// (a size of 0, for one, is refused).
RegionHandle create_or_open_region(const char* name, std::uint32_t size);

// Gives the handle back. False when the operating system refuses.
bool close_region(RegionHandle region);

enum class Transfer {
    done,
    cannot_map,      // the region's bytes could not be reached
    does_not_fit,    // the text and its zero exceed the capacity
};

// Copies `text` and its terminating zero to the start of the region. On any
// result but done the region is unchanged. `text` need be readable only up to
// its zero byte or the region's capacity, whichever comes first.
Transfer put_text(RegionHandle region, const char* text);

// Opens the existing region `name` for the length of the call and copies its
// text and terminating zero into `buffer`. Writes nothing else into `buffer`
// and never reads past the region's end. False when there is no such region,
// its bytes cannot be reached, it holds no zero byte, or it cannot be given
// back; `buffer` is untouched in all but the last case. Whether the read keeps
// the region alive while it copies is the platform's own: a Windows handle
// does, a read of a Linux region holds nothing.
bool read_text(const char* name, char* buffer);

}  // namespace kestrum::platform

#endif
