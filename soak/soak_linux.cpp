// The soak's platform part on Linux: workers are this program started again
// with fork and exec, share a memory file handed down by descriptor, and are
// killed with SIGKILL.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fault_point.h"
#include "name.h"
#include "platform/linux/files.h"
#include "soak.h"

namespace soak::platform {

namespace {

// The path readlink stores has no terminating zero, so the string is built from the returned
// length. A program at /opt/k/kestrum_soak gives /opt/k; when the link can't be read, the current
// directory stands in.
std::string program_directory() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/'));
}

// MAP_SHARED is what makes one process's stamps and counters visible to the others; with a private
// mapping each would count alone.
Shared* map_block(int fd) {
    void* block = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return block == MAP_FAILED ? nullptr : static_cast<Shared*>(block);
}

}  // namespace

// Not close-on-exec: every worker is handed the block by its descriptor.
Shared* make_shared_block(std::string& handle_text) {
    int fd = memfd_create("kestrum-soak", 0);
    // Growing the empty file fills it with zeros, so every stamp starts with `begun` and `ended`
    // at 0 and no counter needs setting.
    if (fd < 0 || ftruncate(fd, sizeof(Shared)) != 0) return nullptr;
    handle_text = std::to_string(fd);
    return map_block(fd);
}

// The text is a bare descriptor number, which means something only in a process that inherited the
// descriptor through fork and exec.
Shared* open_shared_block(const std::string& handle_text) { return map_block(std::atoi(handle_text.c_str())); }

Worker start_worker(const std::string& handle_text, std::uint64_t seed, bool with_fault_point, std::uint64_t pick) {
    std::string program = program_directory() + "/kestrum_soak";
    std::string seed_text = std::to_string(seed);
    // Dies at a given pass of one of the points: early ones are reached often.
    std::string die_at = std::string(kestrum::fault_points[pick % kestrum::fault_point_count]) + ":" +
                         std::to_string(1 + (pick >> 8) % 4);
    // All strings are built before the fork, leaving the child little to do but exec. A `pick` of
    // 770 chooses point 770 % fault_point_count and, as 770 >> 8 is 3, pass 4; passes run from 1
    // to 4.
    pid_t pid = fork();
    if (pid == 0) {
        if (with_fault_point) setenv("KESTRUM_DIE_AT", die_at.c_str(), 1);
        execl(program.c_str(), program.c_str(), "--worker", handle_text.c_str(), seed_text.c_str(),
              with_fault_point ? "1" : "0", static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit keeps the child from flushing its copy of the
        // supervisor's buffered output or running its exit handlers.
        _exit(127);
    }
    Worker worker;
    // A failed fork is stored as 0, which the functions below take for no process; a -1 passed to
    // kill would signal every process it may.
    worker.process = pid > 0 ? static_cast<std::uintptr_t>(pid) : 0;
    worker.dies_at_a_fault_point = with_fault_point;
    return worker;
}

// `process` stays set, since the dead child must still be reaped by has_ended or wait_for; until
// then its pid can't go to another process.
void kill_worker(Worker& worker) {
    if (worker.process == 0) return;
    kill(static_cast<pid_t>(worker.process), SIGKILL);
    worker.killed = true;
}

bool has_ended(Worker& worker, bool& killed_itself) {
    if (worker.process == 0) return true;
    int status = 0;
    if (waitpid(static_cast<pid_t>(worker.process), &status, WNOHANG) == 0) return false;
    // A fault point's death shows as SIGKILL too, so only `killed` tells the two apart; once the
    // supervisor has sent its own, the death counts as the supervisor's.
    killed_itself = !worker.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    worker.process = 0;
    return true;
}

void wait_for(Worker& worker) {
    if (worker.process == 0) return;
    waitpid(static_cast<pid_t>(worker.process), nullptr, 0);
    worker.process = 0;
}

// The library is never closed, so the pointers in `calls` stay good until the process ends.
bool load_calls(bool with_fault_points, Calls& calls) {
    std::string path = program_directory() + (with_fault_points ? "/libkestrum_faults.so" : "/libkestrum.so");
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    calls.write = reinterpret_cast<decltype(calls.write)>(dlsym(library, "mmfwrite"));
    calls.read = reinterpret_cast<decltype(calls.read)>(dlsym(library, "mmfread"));
    calls.decon = reinterpret_cast<decltype(calls.decon)>(dlsym(library, "mmfdecon"));
    return calls.write != nullptr && calls.read != nullptr && calls.decon != nullptr;
}

std::uint64_t microseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// The second field of the thread's schedstat, which the kernel brings up to
// date each time the thread is given a processor; opened once, by the
// worker's one thread.
std::uint64_t waited_for_processor_us() {
    // thread-self is resolved at the open, so the descriptor keeps reporting on the thread that
    // called first. Reading at offset 0 each time gets fresh figures: "9000000 2500000 40" gives
    // 2500.
    static const int schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    char text[128];
    ssize_t length = schedstat < 0 ? -1 : pread(schedstat, text, sizeof text - 1, 0);
    if (length <= 0) return 0;
    text[length] = '\0';
    unsigned long long running = 0, waiting = 0;
    return std::sscanf(text, "%llu %llu", &running, &waiting) == 2 ? waiting / 1000 : 0;
}

void sleep_ms(unsigned ms) {
    // tv_nsec must stay under a second, so `ms` may be at most 999.
    timespec pause = {0, static_cast<long>(ms) * 1000000};
    nanosleep(&pause, nullptr);
}

unsigned this_process_id() { return static_cast<unsigned>(getpid()); }

int regions_left_behind(unsigned supervisor) {
    int left = 0;
    for (int i = 0; i < name_count; ++i) {
        std::string name = name_of(supervisor, i);
        auto path = kestrum::platform::linux_files::region_path(kestrum::name_of(name.c_str(), name.size()), geteuid());
        left += access(path.text, F_OK) == 0;
    }
    return left;
}

bool has_fault_points() { return true; }

unsigned pause_between_kills_ms() { return 2; }

}  // namespace soak::platform
