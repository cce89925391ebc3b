// What the Linux files of this folder share: where a region's file lives and
// how it is told from anything else there (names.cpp), its descriptor's
// locks (holds.cpp), and moving its bytes (bytes.cpp).
//
// A region is the file /dev/shm/kestrum-U-H of user U, H a hash of its name.
// The file starts with the name itself in a slot of name_slot_size bytes,
// then the change mark, a byte that is 1 while a write is in progress, in a
// block of its own; the region's bytes follow, from text_offset on. Its
// capacity is what Windows gives: the creator's size rounded up to whole
// pages, less change_mark_size. These files need Linux: O_TMPFILE,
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
inline constexpr std::size_t mark_block_size = 64;
inline constexpr std::size_t text_offset = name_slot_size + mark_block_size;
inline constexpr std::size_t path_size = 64;

// The longest that joining a region waits for another process's hold on its
// file to change.
inline constexpr std::uint64_t hold_wait_ms = 100;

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

// "kestrum-U-": the start of every region file name of user U. Returns the
// end of what it wrote.
inline constexpr std::size_t prefix_size = sizeof "kestrum-4294967295-";
char* append_user_prefix(char* at, uid_t owner);

// A regular file of `owner`'s that nobody else may use.
bool is_own_file(const struct stat& file, uid_t owner);
// Such a file, linked once, and large enough to be a region.
bool is_own_region_file(const struct stat& file, uid_t owner);

// True when the name slot `slot` holds `name`.
bool names_match(const char* slot, const Name& name);

// pread and pwrite until every byte has moved.
bool read_fully(int fd, void* to, std::size_t count, off_t offset);
bool write_fully(int fd, const void* from, std::size_t count, off_t offset);

}  // namespace kestrum::platform::linux_files

#endif
