// What the library needs from the operating system, and nothing more: named
// regions and access to their bytes, one table of turn words shared by every
// process, and a few facts about processes. One implementation per platform
// (linux/, win32/): the build picks the folder's files, and this header its
// RegionBytes. The rules that use these primitives, how writers take turns
// and how a text is stored and read, live once, above them, in src/.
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
//   is gone: no process can reach it by its name again. (Windows gives its
//   memory back at once; on Linux it comes back at once when the last holder
//   closes it, and when one dies, once another process sweeps it: see
//   linux/holds.cpp and linux/sweep.cpp.)
// - A new region holds only zero bytes, and reads as the empty text. Its
//   capacity is fixed by its creator (capacity_for). A later
//   create_or_open_region of the name joins it as it is.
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

// A name is 1 to this many bytes: the library refuses longer ones, and every
// platform can make an object's name of them.
inline constexpr std::size_t max_name_length = 255;

}  // namespace kestrum::platform

// Each platform's own RegionBytes (see below).
#ifdef _WIN32
#include "win32/region_bytes.h"
#else
#include "linux/region_bytes.h"
#endif

namespace kestrum::platform {

// Opaque handle of an open region; no_region means "none".
using RegionHandle = std::uintptr_t;
inline constexpr RegionHandle no_region = 0;

// The capacity rule, the same on every platform. A region created for a
// host's `size` takes that size and change_mark_size bytes more, rounded up
// to whole pages; a text and its zero may take all of it but those bytes, so
// a region created with size S always holds a text of S - 1 bytes. On Windows
// the change mark lives in those last bytes (win32/change_mark.h); Linux keeps
// its own bytes elsewhere in the file and gives the same capacity.
inline constexpr std::size_t change_mark_size = 8;
inline constexpr std::size_t capacity_for(std::size_t size, std::size_t page) {
    return (size + change_mark_size + page - 1) / page * page - change_mark_size;
}
// The size of the system's memory pages.
std::size_t page_size();

// The longest that any call waits for another process: for a write to end
// (turns.h), or, on Linux, for a hold on a region's file to change.
inline constexpr std::uint64_t wait_bound_ms = 100;

// Creates the region `name` for a host's `size` (see capacity_for), or joins
// it as it is when it already exists. Returns no_region when it can be
// neither created nor joined (a size of 0, for one, is refused, also for a
// region that exists).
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

// RegionBytes: the bytes of one region, reachable for the length of one
// call, as each platform reaches them (linux/region_bytes.h,
// win32/region_bytes.h). Every platform's has at least
//   std::size_t capacity;        bytes a text and its zero may take
//   std::uint64_t turn_key;      for a read, the region's turn_key
// and keeps the rest to itself.

// A held region's bytes, for a write. False when they cannot be reached.
bool open_for_writing(RegionHandle region, RegionBytes& bytes);

// The bytes of the existing region `name`, for a read, with its turn key;
// nothing is held beyond the call (natively, a descriptor kept for the next
// read holds no lock: linux/read_cache.cpp). False when there is no such region or it
// cannot be reached.
bool open_for_reading(const Name& name, RegionBytes& bytes);

// Ends the access. False when the operating system refuses to give back what
// open_for_reading took.
bool close_bytes(RegionBytes& bytes);

// Stores `count` bytes, a text and its zero, at the start of the region, so
// that a store cut off in the middle, its writer killed or stopped there, is
// known for one by the region itself until the next store ends: load_text
// then finds the text broken. Bytes that do not end with a zero are never
// taken for a whole text. False when the bytes cannot be written.
bool store_text(const RegionBytes& bytes, const char* text, std::size_t count);

// What load_text found.
enum class Loaded {
    copied,     // the text and its zero are in the buffer
    changed,    // a write may have changed the text meanwhile: try again
    broken,     // the last store was cut off (its writer died or is stopped)
    no_zero,    // the region holds no zero (a peer that does not use kestrum wrote it so)
    too_small,  // the text and its zero do not fit in the buffer
    failed,     // the region cannot be read, or is not the one named
};

// Asked by load_text once the text is known to be whole, before any byte of
// it goes into the buffer: true while no write has changed the region since
// the load began.
struct SteadyCheck {
    bool (*steady)(const void* context);
    const void* context;
    bool operator()() const { return steady(context); }
};

// Copies the region's text up to its first zero, and that zero, into
// `buffer`, which has room for `buffer_size` bytes, once the region shows
// that the text is one whole stored text and `still_steady` agrees. On any
// result but copied and changed the buffer is untouched; on changed it may
// hold part of a text stored meanwhile, never more than that text and its
// zero.
Loaded load_text(RegionBytes& bytes, char* buffer, std::size_t buffer_size, const SteadyCheck& still_steady);

// The turn table (described in turns.h), aligned to 64 bytes: mapped at the
// first call, the same for every thread, and kept mapped for the rest of the
// process's life. Null while it cannot be had; a later call tries again.
// Natively, a process whose table's file was removed is given the table now
// at its path for the calls that start after (linux/turn_table.cpp).
inline constexpr std::size_t turn_table_size = 1024 * 1024;
void* turn_table();

// A token for this process: different from that of every other process that
// is running, and from that of every process that ran before, but by a
// chance of 2^-32 at worst; 0 when the system cannot give one just now. A
// child made by fork, whatever made it, has a token of its own.
std::uint64_t this_process();
// True when the process that `token` names has ended (exited, been killed or
// run exec), or no process ever had it. Never true for a live process,
// whether it is running, waiting for a processor or stopped. It costs a
// system call or more.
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

// What the platform does around every call of the library, for as long as
// one lives, in this order:
// - A call that a signal handler makes while it interrupted a call of the
//   same thread is not entered (entered() is false), so that it returns at
//   once: the interrupted call may hold the table lock or a turn, and would
//   deadlock with it or have its lock freed under it. The calls are not
//   async-signal-safe.
// - Leaving a call by longjmp is not supported either, but what such a call
//   held (the table lock, a turn, noted with holding) is given back at the
//   thread's next call that begins no deeper on its stack than the one it
//   left, through the function given to on_abandoned_call; a call begun
//   deeper cannot be told from a handler's, and is not entered.
// - A child made by fork, whatever made it (fork(), _Fork, a raw system
//   call), runs the handler given to on_fork before anything else, if the
//   fork handlers did not already run it.
// - The thread is kept from being cancelled (pthread_cancel); a cancellation
//   asked for meanwhile takes effect at the thread's next cancellation point
//   after the call. A thread cancelled while it held a turn or the table
//   lock would hold them for good, as the library's frames are unwound
//   without running their destructors. Windows has neither signals that
//   interrupt a thread, nor fork, nor cancellation.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool entered() const { return entered_; }
    // Notes the turn the thread's call holds, and its change (0 for none),
    // or that it holds none (null).
    static void holding(void* turn, std::uint64_t change);

private:
    bool entered_ = true;
    int previous_state_ = 0;
};

// What gives back a turn that a call left by longjmp held (see CallScope).
void on_abandoned_call(void (*give_back)(void* turn, std::uint64_t change));

// Runs `child` in a child made by fork before it does anything else with the
// library (see CallScope), with the table lock free. Windows has no fork:
// nothing.
void on_fork(void (*child)());

}  // namespace kestrum::platform

#endif
