// The test host on POSIX systems: dlopen and dlsym, and child processes
// started with fork and exec over pipes.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "host.h"

namespace {

void* loaded_library = nullptr;

template <typename Function>
Function resolve(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
    return reinterpret_cast<Function>(address);
}

}  // namespace

const Library& library() {
    static Library api;
    if (loaded_library == nullptr) {
        std::string program = program_path();
        std::string path = program.substr(0, program.rfind('/')) + "/libkestrum.so";
        loaded_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (loaded_library == nullptr) throw std::runtime_error("dlopen failed: " + std::string(dlerror()));
        api.write = resolve<decltype(api.write)>(loaded_library, "mmfwrite");
        api.read = resolve<decltype(api.read)>(loaded_library, "mmfread");
        api.decon = resolve<decltype(api.decon)>(loaded_library, "mmfdecon");
    }
    return api;
}

void unload_library() {
    if (loaded_library != nullptr && dlclose(loaded_library) == 0) loaded_library = nullptr;
}

// A child without /proc finds itself by the path it was started by, which
// its parent gave in full.
std::string program_path() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) return std::string(path, static_cast<std::size_t>(length));
    const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started_as == nullptr || started_as[0] != '/') throw std::runtime_error("cannot find this program");
    return started_as;
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

unsigned usable_processors() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&usable)));
}

namespace {

std::uint64_t monotonic_ns() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// How long the thread whose schedstat `fd` is has waited on a run queue, all
// told: the file's second field. The kernel brings it up to date each time
// the thread is given a processor, so a running thread reads its own
// exactly. 0 where the kernel keeps no such count: the time is then the
// wall time.
std::uint64_t waited_for_processor_ns(int fd) {
    char text[128];
    ssize_t length = fd < 0 ? -1 : pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) return 0;
    text[length] = '\0';
    unsigned long long running = 0, waiting = 0;
    return std::sscanf(text, "%llu %llu", &running, &waiting) == 2 ? waiting : 0;
}

}  // namespace

// Opened now, so that a process that has no descriptor to spare later can
// still time itself.
OwnTime::OwnTime() : source_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) { restart(); }

OwnTime::~OwnTime() {
    if (source_ >= 0) close(static_cast<int>(source_));
}

// The wait is read before the clock at the start and after it at the end: a
// preemption between the two then shortens what is timed, never lengthens
// it, so that a busy machine cannot fail a test.
void OwnTime::restart() {
    waited_ns_ = waited_for_processor_ns(static_cast<int>(source_));
    started_ns_ = monotonic_ns();
}

long OwnTime::ms() const {
    std::uint64_t now = monotonic_ns();
    std::uint64_t waited = waited_for_processor_ns(static_cast<int>(source_)) - waited_ns_;
    std::uint64_t elapsed = now - started_ns_;
    return elapsed > waited ? static_cast<long>((elapsed - waited) / 1000000) : 0;
}

// What a child of the native build can be asked besides the library's calls:
// to act as another process of the same or another user would, on a file.
//   lock PATH     makes a file of a region's size, takes the exclusive lock on
//                 its first byte, keeps it, and only then puts it at PATH, so
//                 that no other process's sweep removes it first
//   lease PATH    takes a read lease on the file and keeps it
//   seteuid UID   runs on as user UID, as a process that changes users does
//   exec SECONDS  becomes another program (sleep) in the same process, as
//                 exec in another thread would make it in the middle of a call
bool answer_platform_request(const std::string& verb, const std::vector<std::string>& fields, std::string& reply) {
    if (fields.empty()) return false;
    std::string argument = from_field(fields[0]);
    if (verb == "lock") {
        // Made under a name that is no region's, which another
        // process's sweep would take for an abandoned region before it is
        // locked.
        std::size_t slash = argument.rfind('/') + 1;
        std::string made = argument.substr(0, slash) + "making-" + argument.substr(slash);
        int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_len = 1;
        reply = fd >= 0 && ftruncate(fd, 1 << 16) == 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
                        rename(made.c_str(), argument.c_str()) == 0
                    ? "done"
                    : "failed";
        return true;
    }
    if (verb == "lease") {
        // Any open of the file for writing, a sweep's included, tells the
        // lease's holder with SIGIO, which would end this process and drop
        // every lock it keeps.
        signal(SIGIO, SIG_IGN);
        int fd = open(argument.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        reply = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? "done" : "failed";
        return true;
    }
    if (verb == "end-first-thread") {
        // Another thread goes on answering; this one ends, and the process
        // with it only when that one does.
        std::thread([] { std::exit(run_child()); }).detach();
        std::cout << "done" << std::endl;
        pthread_exit(nullptr);
    }
    if (verb == "exec") {
        execl("/bin/sleep", "sleep", argument.c_str(), static_cast<char*>(nullptr));
        reply = "failed";
        return true;
    }
    if (verb == "seteuid") {
        reply = seteuid(static_cast<uid_t>(std::stoul(argument))) == 0 ? "done" : "failed";
        return true;
    }
    return false;
}

Child::Child() : Child(std::vector<std::string>{}) {}

Child::Child(const std::vector<std::string>& launcher) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> command = launcher;
    command.push_back(program_path());
    command.push_back("--child");
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    process_ = process_id_ = static_cast<std::uintptr_t>(pid);
    to_child_ = static_cast<std::uintptr_t>(to_child[1]);
    from_child_ = static_cast<std::uintptr_t>(from_child[0]);
}

Child::~Child() {
    if (to_child_ != 0) close(static_cast<int>(to_child_));
    if (process_ != 0) wait_until_gone();
    close(static_cast<int>(from_child_));
}

void Child::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t put = ::write(static_cast<int>(to_child_), bytes.data() + sent, bytes.size() - sent);
        if (put <= 0) throw std::runtime_error("cannot write to the child");
        sent += static_cast<std::size_t>(put);
    }
}

bool Child::receive_more() {
    char chunk[4096];
    ssize_t got = ::read(static_cast<int>(from_child_), chunk, sizeof chunk);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

void Child::suspend() { ::kill(static_cast<pid_t>(process_), SIGSTOP); }
void Child::resume() { ::kill(static_cast<pid_t>(process_), SIGCONT); }

void Child::kill() {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    wait_until_gone();
}

// A child that has not ended after 30 seconds is killed, so that no fault
// can keep the tests waiting.
void Child::wait_until_gone() {
    auto pid = static_cast<pid_t>(process_);
    int status = 0;
    for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
        if (waited_ms >= 30000) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_ = 0;
}
