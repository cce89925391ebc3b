// The kill soak: workers make random calls on a few names while a supervisor
// kills them at random and starts new ones in their place. What every worker
// sees is checked against what all of them wrote, through a block of memory
// they share (Shared); the platform's part is in soak_linux.cpp and
// soak_win32.cpp.
#ifndef KESTRUM_SOAK_H
#define KESTRUM_SOAK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrum.h"

namespace soak {

constexpr int name_count = 8;
constexpr int region_size = 4096;
// A call that takes longer than this waited without bound: the library's
// own waits end after 100 ms.
constexpr std::uint64_t longest_call_allowed_ms = 2000;
constexpr std::size_t max_stamps = 1 << 22;

// One stamp per write a worker began. `begun` is set before the write is
// made, so every text in a region has its stamp begun; `ended` is the clock
// when the write returned 0, or 0 while that is not known (its writer may
// have been killed).
struct Stamp {
    std::atomic<std::uint32_t> begun;
    std::atomic<std::uint32_t> name;
    std::atomic<std::uint64_t> ended;
};

struct Shared {
    std::atomic<std::uint64_t> clock;  // every stamp and end is a tick of it
    std::atomic<std::uint64_t> operations_claimed;
    std::uint64_t operations;
    std::atomic<std::uint64_t> writes, reads, texts_read, decons, exits, busy, held_reads_failed;
    std::atomic<std::uint64_t> longest_call_us;
    std::atomic<std::uint64_t> faults;
    std::atomic<int> fault_noted;
    char first_fault[512];
    unsigned supervisor;
    Stamp stamps[max_stamps];
};

struct Calls {
    decltype(&mmfwrite) write;
    decltype(&mmfread) read;
    decltype(&mmfdecon) decon;
};

// The text a write with stamp `stamp` stores: its stamp, then bytes made
// from it, so that a text read back tells which write stored it and whether
// it is whole.
std::string text_of(std::uint64_t stamp);
std::string name_of(unsigned supervisor, int index);

int run_worker(Shared& shared, const Calls& calls, std::uint64_t seed);

// The platform's part.
namespace platform {
struct Worker {
    std::uintptr_t process = 0;
    bool dies_at_a_fault_point = false;
    bool killed = false;  // by the supervisor
};
Shared* make_shared_block(std::string& handle_text);
Shared* open_shared_block(const std::string& handle_text);
Worker start_worker(const std::string& handle_text, std::uint64_t seed, bool with_fault_point, std::uint64_t pick);
void kill_worker(Worker& worker);
// True once the worker has ended; `killed_itself` when it was by its own
// fault point.
bool has_ended(Worker& worker, bool& killed_itself);
void wait_for(Worker& worker);
bool load_calls(bool with_fault_points, Calls& calls);
std::uint64_t microseconds_now();
// How long this thread has waited for a processor, all told, in
// microseconds: a call's time less what this grew by meanwhile is the time
// the call itself took, which a crowded machine does not lengthen. 0 on
// Windows, which keeps no such count.
std::uint64_t waited_for_processor_us();
void sleep_ms(unsigned ms);
unsigned this_process_id();
// Natively: the region files of the soak's names still in /dev/shm.
int regions_left_behind(unsigned supervisor);
// Whether workers may die at the library's fault points in this build.
bool has_fault_points();
// How long the supervisor waits between kills, at least: a few milliseconds
// natively, more under Wine, which takes that long to start a process.
unsigned pause_between_kills_ms();
}  // namespace platform

}  // namespace soak

#endif
