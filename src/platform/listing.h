// Listing regions, for the command-line tool. The implementations
// (linux/listing.cpp, win32/listing.cpp) are linked into the tool alone, so
// that the library needs nothing more from the system than region.h says.
#ifndef KESTRUM_PLATFORM_LISTING_H
#define KESTRUM_PLATFORM_LISTING_H

#include <cstddef>

#include "region.h"

namespace kestrum::platform {

// A live region as list_regions finds it: its name, the bytes a text and its
// zero may take, and how many processes hold it (-1 where the system cannot
// tell).
struct ListedRegion {
    Name name;
    std::size_t capacity;
    int holders;
};

// Calls `found` once for every live region of this user (Linux) or session
// (Windows); `region` lasts for the call. Regions whose holders all died are
// left out. False when the regions cannot be enumerated at all.
bool list_regions(void (*found)(const ListedRegion& region, void* context), void* context);

// As list_regions, but with no holders counted (`holders` is -1): a listing
// whose cost does not grow with the locks on the machine, for one made
// often.
bool list_regions_uncounted(void (*found)(const ListedRegion& region, void* context), void* context);

// Whether a process other than the caller holds `region` too, a region that
// the caller holds by that one handle alone: 1 when one does, 0 when none
// does, -1 when the system does not answer. It costs a system call (on
// Windows a round trip to the kernel or the Wine server).
int others_hold(RegionHandle region);

// Calls `found` with the path of the folder whose entries are this user's
// regions (Linux), made if need be so that there is one to watch: an entry
// made, removed or renamed there is a region made or gone, and one closed
// after writing may be a holder gone (reads open it for writing too, so a
// close means only that a listing may find something new). `path` lasts for
// the call. False where regions are no entries of a folder (Windows) or it
// cannot be made.
bool regions_folder(void (*found)(const char* path, void* context), void* context);

// Calls `found` once for every file of another user's at one of the paths
// where this user's directory may be, which the library passes over
// (Linux); `path` lasts for the call, `owner` is the file's user. Windows
// has none: its objects live in the session's own namespace.
void list_squatters(void (*found)(const char* path, unsigned long owner, void* context), void* context);

}  // namespace kestrum::platform

#endif
