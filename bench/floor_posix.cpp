/*
 * Implements the floor on POSIX shared memory and, next to it, the same update and read through
 * Boost.Interprocess. A region is a descriptor kept by the caller; close gives up the descriptor
 * and remove the name, as two separate steps. The plain update works on the kept descriptor and
 * the plain read opens by name each time. The Boost pair mirrors this: its update keeps an opened
 * object between calls and its read opens one per call, so both pairs do comparable work.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "floor.h"

namespace floor_calls {

namespace {

// POSIX shared-memory names start with a slash.
struct ShmName {
    explicit ShmName(const char* name) { std::snprintf(text, sizeof text, "/%s", name); }
    char text[300];
};

}  // namespace

std::uintptr_t create(const char* name, std::size_t size) {
    int fd = shm_open(ShmName(name).text, O_RDWR | O_CREAT, 0600);
    // When shm_open fails, the descriptor is -1 and ftruncate fails on it too, so either failure
    // ends in a zero region.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return 0;
    return static_cast<std::uintptr_t>(fd);
}

void close(std::uintptr_t region) { ::close(static_cast<int>(region)); }

void update(std::uintptr_t region, std::size_t size, const char* text, std::size_t length) {
    // Mapping and unmapping belong to the measured cost, so no view is kept from one update to the
    // next.
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(region), 0);
    std::memcpy(view, text, length);
    munmap(view, size);
}

void read(const char* name, std::size_t size, char* buffer, std::size_t length) {
    // No O_CREAT: the object must exist already, and its size comes from the caller.
    int fd = shm_open(ShmName(name).text, O_RDWR, 0);
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memcpy(buffer, view, length);
    munmap(view, size);
    ::close(fd);
}

void create_write_close(const char* name, std::size_t size, const char* text, std::size_t length) {
    std::uintptr_t region = create(name, size);
    update(region, size, text, length);
    close(region);
    shm_unlink(ShmName(name).text);  // what the last close does to a Windows mapping
}

void pin_to_one_cpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Needed besides close, because a POSIX object outlives its descriptors until its name is
// unlinked.
void remove(const char* name) { shm_unlink(ShmName(name).text); }

namespace bi = boost::interprocess;

bool with_boost() { return true; }

void boost_update(const char* name, const char* text, std::size_t length) {
    // The object is held open across calls by create(); Boost maps by name.
    static bi::shared_memory_object* held = nullptr;
    static std::string held_name;
    // Opening by name is paid only when the name differs from the last one; repeated updates of
    // one name pay for mapping, copying and unmapping alone.
    if (held == nullptr || held_name != name) {
        delete held;
        held = new bi::shared_memory_object(bi::open_only, name, bi::read_write);
        held_name = name;
    }
    // Without a size, Boost maps the object to its end. The destructor unmaps it when the function
    // returns.
    bi::mapped_region view(*held, bi::read_write);
    std::memcpy(view.get_address(), text, length);
}

void boost_read(const char* name, char* buffer, std::size_t length) {
    bi::shared_memory_object region(bi::open_only, name, bi::read_write);
    bi::mapped_region view(region, bi::read_write);
    std::memcpy(buffer, view.get_address(), length);
}

const char* description() {
    return "floor: shm_open + mmap + memcpy + munmap (+ close)";
}

}  // namespace floor_calls
