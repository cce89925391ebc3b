// What the Linux files of this folder share: where a region's file lives and
// how it is told from anything else there (names.cpp), its descriptor's
// locks (holds.cpp), and moving its bytes (bytes.cpp).
//
// A region is the file /dev/shm/kestrum-v2-U-H of user U, H a hash of its
// name ("v2" names this layout, so that libraries of another layout never
// meet its files). The file starts with the name itself in a slot of
// name_slot_size bytes, then the record of the last write in a block of its
// own (see bytes.cpp); the region's bytes follow, from text_offset on, and
// after them room for the trailer that ends a write of a text that fills
// them. Its capacity is what Windows gives: the creator's size rounded up to
// whole pages, less change_mark_size. These files need Linux: O_TMPFILE,
// open-file-description locks and /proc.
#ifndef KESTRUM_PLATFORM_LINUX_FILES_H
#define KESTRUM_PLATFORM_LINUX_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "../region.h"

namespace kestrum::platform::linux_files {

inline constexpr char region_directory[] = "/dev/shm";
inline constexpr std::size_t name_slot_size = 256;
inline constexpr std::size_t record_size = 64;
inline constexpr std::size_t text_offset = name_slot_size + record_size;
inline constexpr std::size_t trailer_size = 8;

inline std::size_t file_size(std::size_t capacity) { return text_offset + capacity + trailer_size; }
// A whole number of trailers, so that the trailer of any text fits in the
// file, also in one not made by the library.
inline std::size_t capacity_of_file(off_t size) {
    return (static_cast<std::size_t>(size) - text_offset - trailer_size) / trailer_size * trailer_size;
}
inline constexpr std::size_t path_size = 64;

// The longest that joining a region waits for another process's hold on its
// file to change.
inline constexpr std::uint64_t hold_wait_ms = 100;

// A file whose holders all died and whose name nobody uses again is removed
// by a sweep: a process looks at sweep_entries more entries of the directory
// when it creates a region or gives one up, at most once in every
// sweep_interval_ms, and at its first such call at once. A process that keeps
// doing so thus looks at every entry of a directory of N entries within about
// N / sweep_entries * sweep_interval_ms, and no create pays for more than
// sweep_entries of them.
inline constexpr std::size_t sweep_entries = 64;
inline constexpr std::uint64_t sweep_interval_ms = 100;
// A create that cannot have its memory first reclaims that of such files: it
// sweeps reclaim_entries entries, going on where the last sweep stopped, at
// most once in every reclaim_interval_ms, and then tries once more. So a full
// /dev/shm of many entries, another user's among them, costs a failing create
// a few milliseconds at most, and creates that keep failing pass over all N
// entries within about N / reclaim_entries * reclaim_interval_ms.
inline constexpr std::size_t reclaim_entries = 1024;
inline constexpr std::uint64_t reclaim_interval_ms = 100;

// The system's page size, which every region's capacity is a multiple of.
std::size_t page_size();

// A handle packs the descriptor with the region's capacity, which is known
// whenever a handle is made and so never has to be asked for again.
static_assert(sizeof(RegionHandle) >= 8, "a handle carries a descriptor and a capacity");
inline RegionHandle make_handle(int fd, std::size_t capacity) {
    return (static_cast<RegionHandle>(capacity) << 32) | static_cast<std::uint32_t>(fd);
}
inline int descriptor(RegionHandle region) { return static_cast<int>(region & 0xffffffffu); }
inline std::size_t capacity(RegionHandle region) { return static_cast<std::size_t>(region >> 32); }

// Where user `owner`'s region `name` lives.
struct RegionPath {
    uid_t owner;
    char text[path_size];
};
RegionPath region_path(const Name& name, uid_t owner);

// Text put together by hand: a read spends only a few microseconds in all,
// and snprintf would take a twentieth of that. Each returns the end of what
// it wrote; the caller ends the text with its zero.
char* append(char* at, const char* text);
char* append_decimal(char* at, unsigned value);

// "/proc/self/fd/N", through which an unnamed file is given its name.
void descriptor_path(int fd, char (&path)[path_size]);

// Where user `owner`'s turn table lives (see process.cpp).
void turn_table_path(uid_t owner, char (&path)[path_size]);

// "kestrum-v2-U-": the start of every region file name of user U. Returns
// the end of what it wrote.
inline constexpr std::size_t prefix_size = sizeof "kestrum-v2-4294967295-";
char* append_user_prefix(char* at, uid_t owner);

// A regular file of `owner`'s that nobody else may use.
bool is_own_file(const struct stat& file, uid_t owner);
// Such a file, linked once, and large enough to be a region.
bool is_own_region_file(const struct stat& file, uid_t owner);

// True when the name slot `slot` holds `name`.
bool names_match(const char* slot, const Name& name);

// For a child made by fork: the sweep of abandoned regions (holds.cpp) that
// another thread of the parent may have had under way is the parent's.
void reset_sweep_after_fork();

// pread and pwrite until every byte has moved.
bool read_fully(int fd, void* to, std::size_t count, off_t offset);
bool write_fully(int fd, const void* from, std::size_t count, off_t offset);

}  // namespace kestrum::platform::linux_files

#endif
