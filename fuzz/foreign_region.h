// A region as a program that does not use kestrum could leave it, read from
// arbitrary bytes: its length, its bytes, and a few choices that the fuzzer
// would rarely hit by chance (the right name in the header, marks that say
// the last write ended). The native fuzzer lays it down as a region file; the Windows tests
// replay the same inputs as a file mapping.
#ifndef KESTRUM_FUZZ_FOREIGN_REGION_H
#define KESTRUM_FUZZ_FOREIGN_REGION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrum_fuzz {

struct ForeignRegion {
    enum Flag : std::uint8_t {
        right_name = 1,           // the file's header holds the region's own name
        held = 2,                 // the foreign program holds the region while the library uses it
        open_to_others = 4,       // others may read and write the file
        last_write_ended = 8,     // the region's marks say its last write ended
        text_fills_it = 16,       // the library then writes a text as long as the capacity allows
        text_one_over = 32,       // ... or one byte longer
        record_past_a_zero = 64,  // natively, the record of that write runs on to the last zero
    };
    std::uint8_t flags = 0;
    std::vector<char> bytes;  // all of the region, header included where there is one

    bool has(Flag flag) const { return (flags & flag) != 0; }
};

// The first byte holds the flags, the next two the length (up to three
// pages and a bit); the rest of the input is repeated to fill it.
inline ForeignRegion foreign_region_of(const std::uint8_t* input, std::size_t size) {
    ForeignRegion region;
    if (size < 3) return region;
    region.flags = input[0];
    std::size_t length = (static_cast<std::size_t>(input[1]) << 8 | input[2]) % 12800;
    region.bytes.resize(length, 'z');
    if (size > 3) {
        for (std::size_t i = 0; i < length; ++i) region.bytes[i] = static_cast<char>(input[3 + i % (size - 3)]);
    }
    return region;
}

}  // namespace kestrum_fuzz

#endif
