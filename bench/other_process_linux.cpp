/*
 * Starts this same executable again with fork and exec, and ends it by closing its input. Between
 * constructor and destructor the parent keeps the child's pid and the pipe's writing end as
 * integers. floor_calls::pin_to_one_cpu() must have run first, as the child works from the CPU set
 * it recorded.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "floor.h"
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
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) fail("readlink /proc/self/exe");
    program[length] = '\0';
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // These pointers reach into the strings of `command`, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);


    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        floor_calls::keep_off_measuring_cpu();
        // The duplicate does not inherit close-on-exec, so standard input survives execv while
        // both original pipe ends close.
        dup2(input[0], STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(input[0]);
    process_ = static_cast<std::uintptr_t>(pid);
    input_ = static_cast<std::uintptr_t>(input[1]);
}

OtherProcess::~OtherProcess() {
    const pid_t pid = static_cast<pid_t>(process_);
    close(static_cast<int>(input_));
    // waitpid returns 0 while the child still runs; after 10000 sleeps of 1 ms it is killed, then
    // reaped.
    for (int waited_ms = 0; waitpid(pid, nullptr, WNOHANG) == 0; ++waited_ms) {
        if (waited_ms == stop_wait_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        usleep(1000);
    }
}

}  // namespace bench
