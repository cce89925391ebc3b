/*
 * Starts this program again with fork and execv, with a pipe as its standard input, and keeps the
 * child's pid and the pipe's writing end as integers. The constructor prepares the path, arguments
 * and CPU set before the fork, so that the child has only a few system calls left to make. The
 * destructor closes the pipe as the signal to stop, then polls for the child's end and kills it
 * after a limit.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "other_process.h"

namespace bench {

namespace {

constexpr int stop_wait_ms = 10000;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

}  // namespace

OtherProcess::OtherProcess(const std::vector<std::string>& arguments) {
    int input[2];
    // Close-on-exec keeps the writing end out of every program started
    // later, so that only this process holds it open.
    if (pipe2(input, O_CLOEXEC) != 0) fail("pipe2");

    char program[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) fail("readlink /proc/self/exe");
    program[length] = '\0';
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of command, which must stay unchanged until execv has
    // used them.
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);

    cpu_set_t other_cpus;
    CPU_ZERO(&other_cpus);
    // Names the measuring CPU only if the calling thread is already pinned; otherwise the thread
    // may move on afterwards.
    const int measuring_cpu = sched_getcpu();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (cpu != measuring_cpu) CPU_SET(cpu, &other_cpus);
    }

    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // On a machine of one CPU this fails, and the child shares it.
        sched_setaffinity(0, sizeof other_cpus, &other_cpus);
        // The duplicate does not inherit close-on-exec, so standard input survives execv while
        // both original pipe ends close.
        dup2(input[0], STDIN_FILENO);
        execv(argv[0], argv.data());
        // Reached only if execv fails. Unlike exit, _exit does not flush the stdio buffers copied
        // from the parent, which would print their contents twice.
        _exit(127);
    }
    close(input[0]);
    process_ = static_cast<std::uintptr_t>(pid);
    input_ = static_cast<std::uintptr_t>(input[1]);
}

OtherProcess::~OtherProcess() {
    const pid_t pid = static_cast<pid_t>(process_);
    close(static_cast<int>(input_));
    // A result of 0 means that the child still runs. One-millisecond sleeps make the limit about
    // ten seconds.
    for (int waited_ms = 0; waitpid(pid, nullptr, WNOHANG) == 0; ++waited_ms) {
        if (waited_ms == stop_wait_ms) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie.
            waitpid(pid, nullptr, 0);
            return;
        }
        usleep(1000);
    }
}

}  // namespace bench
