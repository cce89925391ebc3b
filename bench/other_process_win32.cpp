/*
 * Starts this program again with CreateProcessA, with a pipe as its standard input, and keeps the
 * process handle and the pipe's writing end as integers. The new process is created suspended,
 * gets its CPU mask and only then runs. The destructor closes the pipe as the signal to stop,
 * waits up to the limit and terminates a process that is still there, so the process has ended
 * before its handle is closed.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "other_process.h"

namespace bench {

namespace {

constexpr DWORD stop_wait_ms = 10000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s failed with %lu\n", what, GetLastError());
    std::exit(1);
}

HANDLE handle(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::uintptr_t value(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

std::string program_path() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A result equal to the buffer's size means that the path was cut off.
    if (length == 0 || length == MAX_PATH) fail("GetModuleFileNameA");
    return std::string(path, length);
}

}  // namespace

OtherProcess::OtherProcess(const std::vector<std::string>& arguments) {
    // TRUE makes both pipe ends inheritable at first; the writing end loses the flag again below.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reading_end = nullptr, writing_end = nullptr;
    if (!CreatePipe(&reading_end, &writing_end, &inheritable, 0)) fail("CreatePipe");
    // Only the other process's end is inherited, so that only this process
    // holds the writing end open.
    SetHandleInformation(writing_end, HANDLE_FLAG_INHERIT, 0);

    std::string program = program_path();
    // The quotes keep a program path with spaces in one piece. The arguments are added without
    // quotes, so they have to be free of spaces themselves.
    std::string command_line = "\"" + program + "\"";
    for (const std::string& argument : arguments) command_line += " " + argument;

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles below are ignored. Output and error go where this
    // process's own go.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = reading_end;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    // Started suspended, to be kept off the measuring CPU before it runs.
    BOOL ok = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &started);
    // The new process has its own copy by now, so this one is closed whether or not the start
    // succeeded.
    CloseHandle(reading_end);
    if (!ok) fail("CreateProcessA");

    DWORD_PTR allowed = 0, all = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &allowed, &all);
    // Clears the current CPU's bit: with CPUs 0 to 3 allowed and the thread on CPU 2, binary 1111
    // becomes 1011.
    DWORD_PTR other_cpus = allowed & ~(DWORD_PTR{1} << GetCurrentProcessorNumber());
    // On a machine of one CPU the other process shares it.
    if (other_cpus != 0) SetProcessAffinityMask(started.hProcess, other_cpus);
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    process_ = value(started.hProcess);
    input_ = value(writing_end);
}

OtherProcess::~OtherProcess() {
    // Has to come before the wait, as the other process stops only once its input has closed.
    CloseHandle(handle(input_));
    if (WaitForSingleObject(handle(process_), stop_wait_ms) == WAIT_TIMEOUT) {
        TerminateProcess(handle(process_), 1);
        // TerminateProcess returns before the process is gone, so its end is awaited here.
        WaitForSingleObject(handle(process_), INFINITE);
    }
    CloseHandle(handle(process_));
}

}  // namespace bench
