// The layout of a region file, which every process of the user reads and
// writes alike: the name and its zero in a slot of name_slot_size bytes, then
// the record of the last write in a block of record_size bytes of its own,
// then the text area of the region's capacity from text_offset on, and after
// it room for the trailer that ends a write of a text that fills it. How a
// write uses the record and the trailer, and how a read checks them, is in
// bytes.cpp. The capacity follows the rule of region.h (capacity_for).
#ifndef KESTRUM_PLATFORM_LINUX_REGION_FILE_H
#define KESTRUM_PLATFORM_LINUX_REGION_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "../region.h"

namespace kestrum::platform::linux_files {

inline constexpr std::size_t name_slot_size = max_name_length + 1;

// The record of the last write: its tag, and the length of its text.
struct WriteRecord {
    std::uint64_t tag;
    std::uint64_t text_length;
};
inline constexpr std::size_t record_offset = name_slot_size;
inline constexpr std::size_t record_size = 64;
static_assert(sizeof(WriteRecord) <= record_size);
inline constexpr std::size_t text_offset = record_offset + record_size;

// The trailer, the write's tag again, lies at the first multiple of its size
// after the text's zero.
inline constexpr std::size_t trailer_size = sizeof(WriteRecord::tag);
// Where the trailer of a text of `length` bytes starts, from the text's start.
inline constexpr std::size_t trailer_offset(std::size_t length) {
    return (length + 1 + trailer_size - 1) / trailer_size * trailer_size;
}

inline std::size_t file_size(std::size_t capacity) { return text_offset + capacity + trailer_size; }
// A whole number of trailers, so that the trailer of any text fits in the
// file, also in one not made by the library.
inline std::size_t capacity_of_file(off_t size) {
    return (static_cast<std::size_t>(size) - text_offset - trailer_size) / trailer_size * trailer_size;
}

}  // namespace kestrum::platform::linux_files

#endif
