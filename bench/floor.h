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
// Closes what create() made; the region is gone once nobody holds it.
void close(const char* name, std::uintptr_t region);

// Map the held region, copy `length` bytes in, unmap.
void update(std::uintptr_t region, std::size_t size, const char* text, std::size_t length);
// Open by name, map, copy `length` bytes out, unmap, close.
void read(const char* name, std::size_t size, char* buffer, std::size_t length);
// Create, map, copy `length` bytes in, unmap, close.
void create_write_close(const char* name, std::size_t size, const char* text, std::size_t length);
// The same with the region's memory reserved when it is made, as the library
// does, so that a full system refuses the create instead of failing a later
// access to the memory (on Linux, a SIGBUS).
void create_reserve_write_close(const char* name, std::size_t size, const char* text, std::size_t length);

// Pins the calling thread, the measuring one, to the CPU it runs on.
void pin_to_one_cpu();
// Lets the calling thread run on any CPU that the benchmark could use when
// pin_to_one_cpu was called (as taskset, say, left them) but the measuring
// thread's, so that both really run at once.
void keep_off_measuring_cpu();
// What the floor is made of, for the table's heading.
const char* description();

}  // namespace floor_calls

#endif
