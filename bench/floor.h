// The bare platform calls that each library call stands on, done by hand for
// comparison: the same work with nothing of the library's own. One
// implementation per platform.
#ifndef KESTRUM_BENCH_FLOOR_H
#define KESTRUM_BENCH_FLOOR_H

#include <cstddef>
#include <cstdint>

namespace floor_calls {

// A region made and held with the platform's own calls.
std::uintptr_t create(const char* name, std::size_t size);
void close(std::uintptr_t region);

// Map the held region, copy `length` bytes in, unmap.
void update(std::uintptr_t region, std::size_t size, const char* text, std::size_t length);
// Open by name, map, copy `length` bytes out, unmap, close.
void read(const char* name, std::size_t size, char* buffer, std::size_t length);
// Create, map, copy `length` bytes in, unmap, close.
void create_write_close(const char* name, std::size_t size, const char* text, std::size_t length);

// Removes a name create() made, once it is closed (where names outlive
// their handles).
void remove(const char* name);

// Boost.Interprocess doing the same work as update and read, where it is
// built (natively); with_boost() tells.
bool with_boost();
void boost_update(const char* name, const char* text, std::size_t length);
void boost_read(const char* name, char* buffer, std::size_t length);

// Keeps the measuring thread on one CPU where the platform allows it.
void pin_to_one_cpu();
// What the floor is made of, for the table's heading.
const char* description();

}  // namespace floor_calls

#endif
