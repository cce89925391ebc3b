// What the library needs from the operating system, and nothing more: named
// regions and access to their bytes, one table of turn words shared by every
// process, and a few facts about processes. One implementation per platform
// (linux/, win32/); the build picks the folder. The rules that use these
// primitives, how writers take turns and how a text is stored and read, live
// once, above them, in src/.
//
// Contract shared by every implementation:
// - Names are zero-terminated 8-bit strings. Every process that names a
//   region reaches the same region. On Linux a name is its bytes, and
//   different bytes name different regions; on Windows the system turns a
//   name into an object's name through the process's ANSI code page and its
//   namespaces (Local\, Global\), so that several names may reach one region
//   (see turn_key).
// - A region lives while at least one handle to it is open in some process;
//   when the last is closed, or the last holder ends in any way, the region
//   and its bytes are gone.
// - A new region holds only zero bytes. Its size is fixed by its creator:
//   the requested size rounded up to whole pages. A later create_or_open of
//   the name joins it as it is.
// - Handles are not inherited by child processes.
// - A read reaches a region's bytes for the length of the call. A held
//   region may keep them reachable while it is held (Windows keeps a view of
//   a small one), which changes nothing that another process sees.
#ifndef KESTRUM_PLATFORM_REGION_H
#define KESTRUM_PLATFORM_REGION_H

#include <cstddef>
#include <cstdint>

namespace kestrum::platform {

// A name as the library hands it down: its bytes up to the zero, their count,
// and the library's hash of them (see name.h).
struct Name {
    const char* text;
    std::size_t length;
    std::uint64_t hash;
};

// Opaque handle of an open region; no_region means "none".
using RegionHandle = std::uintptr_t;
inline constexpr RegionHandle no_region = 0;

// Creates the region `name` with `size` bytes, or joins it when it already
// exists. Returns no_region when it can be neither created nor joined (a size
// of 0, for one, is refused, also for a region that exists).
//
// Of a region's bytes, the last change_mark_size are the library's own (see
// copy_in, and win32/regions.cpp); the capacity for a text is the rest: the
// size rounded up to whole pages, less change_mark_size. A read of a region whose mark a program
// outside the library has overwritten (with a text that runs into it) takes
// the whole region for the text, as that program does.
inline constexpr std::size_t change_mark_size = 8;
RegionHandle create_or_open_region(const Name& name, std::uint32_t size);

// The key of the turn (turns.h) that every process writing or reading the
// region takes: the same for every name, in any process, that reaches the
// same region, so that they all take one turn. `region` is the handle that
// create_or_open_region gave for `name`. A read's key comes with its bytes
// (RegionBytes::turn_key).
std::uint64_t turn_key(const Name& name, RegionHandle region);

// Gives the handle back. False when the operating system refuses.
bool close_region(RegionHandle region);

// Gives the handle back without any of close_region's work, for a child
// process that was handed its parent's handles by fork: the region stays
// exactly as the parent holds it.
void forget_region(RegionHandle region);

// The bytes of one region, reachable for the length of one call.
inline constexpr std::size_t unknown_length = SIZE_MAX;
struct RegionBytes {
    std::uintptr_t access = 0;   // the platform's own: a view, a descriptor
    std::uintptr_t owned = 0;    // what closing gives back, if anything
    std::size_t capacity = 0;    // bytes a text and its zero may take
    std::size_t size = 0;        // all of the region's bytes
    const Name* name = nullptr;  // the region a read expects to find
    std::uint64_t turn_key = 0;  // for a read, the region's turn_key
    // The length of its text where the region itself records it, as the
    // last copy_out from offset 0 found it; unknown_length where it does not.
    std::size_t text_length = unknown_length;
    std::uint64_t last_write = 0;  // the platform's own: what that copy saw of the last write
};

// A held region's bytes, for a write. False when they cannot be reached.
bool open_for_writing(RegionHandle region, RegionBytes& bytes);

// The bytes of the existing region `name`, for a read, with its turn key;
// nothing is held beyond the call. False when there is no such region or it
// cannot be reached.
bool open_for_reading(const Name& name, RegionBytes& bytes);

// Ends the access. False when the operating system refuses to give back what
// open_for_reading took.
bool close_bytes(RegionBytes& bytes);

// Copies `count` bytes starting at `offset` out of the region. False when
// they cannot be read (or, for a read, the region is not the one named). A
// copy from offset 0 also notes `bytes.text_length` and `bytes.last_write`.
bool copy_out(RegionBytes& bytes, std::size_t offset, char* to, std::size_t count);

// Stores `count` bytes, a text and its zero, at the start of the region, so
// that a copy cut off in the middle, its writer killed or stopped there, is
// known for one by the region itself until the next copy_in ends: is_whole
// says so. Bytes that do not end with a zero are never taken for a whole
// text.
bool copy_in(const RegionBytes& bytes, const char* from, std::size_t count);

// True when the text of `length` bytes that the region holds was stored
// whole: the last copy_in of it ended. `first` holds the region's first
// `first_count` bytes, as the copy_out from offset 0 of this read found them.
bool is_whole(const RegionBytes& bytes, std::size_t length, const char* first, std::size_t first_count);

// The table of turn words: turn_table_size bytes of memory shared by every
// process of this user (Linux) or session (Windows) that uses the library,
// zero when first made, and aligned to 64 bytes. map_turn_table maps it, or
// gives null when it cannot be had; the mapping lasts until
// unmap_turn_table, which the core calls only on a mapping it does not keep.
inline constexpr std::size_t turn_table_size = 1024 * 1024;
void* map_turn_table();
void unmap_turn_table(void* table);

// A token for this process: different from that of every other process that
// is running or has run on this machine lately, or 0 when the system cannot
// tell it just now.
std::uint64_t this_process();
// True when the process that `token` names has ended (exited, even if not
// yet reaped).
bool process_has_ended(std::uint64_t token);

// Milliseconds on a clock that never goes back.
std::uint64_t milliseconds_now();
// Lets other threads run for a moment: a spin in the first rounds of a wait,
// then a yield of the processor, then a short sleep.
void pause_briefly(unsigned round);

// The lock of this process's region table: shared for calls that only look
// at it, exclusive for calls that change it.
void lock_table_shared();
void unlock_table_shared();
void lock_table_exclusive();
void unlock_table_exclusive();

// Keeps the calling thread from being cancelled (pthread_cancel) while it
// lives; a cancellation asked for meanwhile takes effect after. Every call
// of the library lives inside one: a thread cancelled while it held a turn
// or the table lock would hold them for good, as the library's frames are
// unwound without running their destructors. Windows has no cancellation.
class CancellationHeldOff {
public:
    CancellationHeldOff();
    ~CancellationHeldOff();
    CancellationHeldOff(const CancellationHeldOff&) = delete;
    CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;

private:
    int previous_state_ = 0;
};

// Listing regions and their capacity, for the command-line tool. Their
// implementations (linux/listing.cpp, win32/listing.cpp) are linked into the
// tool alone, so the library needs nothing more from the system than above.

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

// The capacity of a region that create_or_open_region makes with `size`
// bytes.
std::size_t capacity_of_new_region(std::uint32_t size);

// Runs `child` in the child after a fork, with the table lock taken around
// the fork so that the child finds it free. Windows has no fork: nothing.
void on_fork(void (*child)());

}  // namespace kestrum::platform

#endif
