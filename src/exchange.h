// Storing a text in a region and reading it back, written once for every
// platform over the primitives of platform/region.h and the turns of turns.h.
//
// A region holds its text at offset 0, followed by a zero byte; the library's
// only other bytes in it are the change mark at its very end, so a program
// that shares the region with plain copies reads and writes the same format.
// A text fits when its length plus the zero is at most the region's
// capacity: the creator's size, plus the mark, rounded up to whole pages,
// less the mark. A region that the library creates with size S therefore
// holds a text of S - 1 bytes, as a bare region of size S does.
#ifndef KESTRUM_EXCHANGE_H
#define KESTRUM_EXCHANGE_H

#include <cstddef>

#include "name.h"
#include "platform/region.h"

namespace kestrum {

// Creates the region `name` for the size a host asked for, or joins it.
platform::RegionHandle create_or_join(const Name& name, std::uint32_t size);

// The capacity of a region that create_or_join makes for `size` (linked into
// the command-line tool only, see platform/region.h).
inline std::size_t capacity_when_created(std::uint32_t size) {
    return platform::capacity_of_new_region(size + platform::change_mark_size);
}

enum class Stored {
    done,
    unreachable,   // the region's bytes could not be reached
    does_not_fit,  // the text and its zero exceed the capacity
    busy,          // another writer kept its turn for longer than the wait
};

// Stores `text` and its zero at the start of the held region, whose turn
// key (platform::turn_key) is `turn_key`. On any result but done the region
// keeps its text, for readers too. `text` need be readable only up to its
// zero or the region's capacity, whichever is first.
Stored store_text(platform::RegionHandle region, std::uint64_t turn_key, const char* text);

// A read copies the region out in pieces, each checked for the zero. The
// first is short, as most texts are.
inline constexpr std::size_t first_piece_size = 4096;
inline constexpr std::size_t piece_size = 16384;

enum class Read {
    done,
    absent,      // no such region, or its bytes could not be reached
    no_zero,     // the region holds no zero byte (a peer wrote it so)
    too_small,   // the text and its zero do not fit in the buffer
    busy,        // a write is in progress and did not end in time, or was cut off
    not_closed,  // the text was copied, but the region could not be given back
};

// Copies the text of the region `name` and its zero into `buffer`, which has
// room for `buffer_size` bytes. On success nothing else is written into
// `buffer`; when the read fails the buffer is untouched, unless a write
// raced the copy and then was cut off: then it may hold bytes of one of the
// texts stored meanwhile, never more than that text and its zero.
Read read_text(const Name& name, char* buffer, std::size_t buffer_size);

}  // namespace kestrum

#endif
