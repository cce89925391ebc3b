// Storing a text in a region and reading it back, written once for every
// platform over the primitives of platform/region.h and the turns of turns.h.
// How a region holds its text, and how a read knows the text is whole, is
// each platform's own (platform::store_text, platform::load_text); what is
// the same everywhere is here: writers take turns, and a read copies under a
// sequence that no write moved, trying again when one did.
#ifndef KESTRUM_EXCHANGE_H
#define KESTRUM_EXCHANGE_H

#include <cstddef>
#include <cstdint>

#include "name.h"
#include "platform/region.h"

namespace kestrum {

enum class Stored {
    done,
    unreachable,   // the region's bytes could not be reached
    does_not_fit,  // the text and its zero exceed the capacity
    busy,          // another writer kept its turn for longer than the wait
    written_since, // store_text_if_unchanged: the turn's sequence moved on from the one expected
};

// Stores `text` and its zero at the start of the held region, whose turn
// key (platform::turn_key) is `turn_key`. On any result but done the region
// keeps its text, for readers too. `text` need be readable only up to its
// zero or the region's capacity, whichever is first.
Stored store_text(platform::RegionHandle region, std::uint64_t turn_key, const char* text);

// The same, but only while the sequence of the region's turn (turns.h) is
// still `expected_sequence`, as a reader last saw it: a write begun since
// then, of this region or another of its slot, is newer than what the
// caller knows, and is kept (written_since). The sequence is compared with
// the turn held, so no write of kestrum's can come between the comparison
// and the store. Allocates nothing.
Stored store_text_if_unchanged(platform::RegionHandle region, std::uint64_t turn_key, const char* text,
                               std::uint64_t expected_sequence);

enum class Read {
    done,
    absent,      // no such region, or its bytes could not be reached
    no_zero,     // the region holds no zero byte (a peer wrote it so)
    too_small,   // the text and its zero do not fit in the buffer
    busy,        // a write is in progress and did not end in time, or was cut off
    not_closed,  // the text was copied, but the region could not be given back
};

// Copies the text of the region `name` up to its first zero, and that zero,
// into `buffer`, which has room for `buffer_size` bytes. On success nothing
// else is written into `buffer`; when the read fails the buffer is
// untouched, unless a write raced the copy and then was cut off: then it may
// hold bytes of one of the texts stored meanwhile, never more than that text
// and its zero.
Read read_text(const Name& name, char* buffer, std::size_t buffer_size);

// As read_text, from the held region `region`, whose turn key is `turn_key`:
// where the platform keeps a held region's view (Windows), with no call into
// the system.
Read read_held_text(platform::RegionHandle region, std::uint64_t turn_key, char* buffer, std::size_t buffer_size);

}  // namespace kestrum

#endif
