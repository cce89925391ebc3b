/*
 * Does shared-memory work with bare POSIX calls, a region being its file descriptor carried as an
 * integer. create() hands that value to update() and close(), while read() starts from the name
 * alone and opens the region afresh. The CPU functions share measuring_cpu and allowed_cpus:
 * pin_to_one_cpu() fills both, so it has to run before keep_off_measuring_cpu() uses them.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "floor.h"

namespace floor_calls {

namespace {

// POSIX shared-memory names start with a slash.
struct ShmName {
    explicit ShmName(const char* name) { std::snprintf(text, sizeof text, "/%s", name); }
    char text[300];
};

int measuring_cpu = 0;
// The CPUs the benchmark may use, as taskset left them when it started.
cpu_set_t allowed_cpus;

}  // namespace

std::uintptr_t create(const char* name, std::size_t size) {
    // Without O_EXCL, an object already there under this name is opened and resized, not refused.
    int fd = shm_open(ShmName(name).text, O_RDWR | O_CREAT, 0600);
    // A new object has length zero, so it needs its size before a mapping of it can be touched.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return 0;
    return static_cast<std::uintptr_t>(fd);
}

void close(const char* name, std::uintptr_t region) {
    ::close(static_cast<int>(region));
    shm_unlink(ShmName(name).text);
}

void update(std::uintptr_t region, std::size_t size, const char* text, std::size_t length) {
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(region), 0);
    std::memcpy(view, text, length);
    munmap(view, size);
}

void read(const char* name, std::size_t size, char* buffer, std::size_t length) {
    int fd = shm_open(ShmName(name).text, O_RDWR, 0);
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memcpy(buffer, view, length);
    munmap(view, size);
    ::close(fd);
}

void create_write_close(const char* name, std::size_t size, const char* text, std::size_t length) {
    std::uintptr_t region = create(name, size);
    update(region, size, text, length);
    close(name, region);  // unlinked too, as the last close ends a Windows mapping
}

void create_reserve_write_close(const char* name, std::size_t size, const char* text, std::size_t length) {
    std::uintptr_t region = create(name, size);
    // Mode 0 allocates the whole range now, where ftruncate only set the length; if that fails,
    // the copy is skipped.
    if (region != 0 && fallocate(static_cast<int>(region), 0, 0, static_cast<off_t>(size)) == 0) {
        update(region, size, text, length);
    }
    close(name, region);
}

void pin_to_one_cpu() {
    int cpu = sched_getcpu();
    measuring_cpu = cpu < 0 ? 0 : cpu;
    // Read before the pinning below, which shrinks the mask to one CPU: with 0 to 3 allowed and 2
    // measuring, 0, 1 and 3 stay for the others.
    if (sched_getaffinity(0, sizeof allowed_cpus, &allowed_cpus) != 0) CPU_ZERO(&allowed_cpus);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(measuring_cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

void keep_off_measuring_cpu() {
    cpu_set_t others = allowed_cpus;
    CPU_CLR(measuring_cpu, &others);
    // On a machine of one CPU this fails, and the thread shares it.
    sched_setaffinity(0, sizeof others, &others);
}

const char* description() { return "shm_open + mmap + memcpy + munmap (+ close)"; }

}  // namespace floor_calls
