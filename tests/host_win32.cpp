// The test host on Windows: LoadLibraryA and GetProcAddress, and child
// processes started with CreateProcessA over anonymous pipes.

#include <windows.h>

#include <stdexcept>

#include "exported_functions.h"
#include "host.h"

namespace {

// Null means not loaded: library() fills it, unload_library() clears it, and the next library()
// call then loads and resolves everything afresh.
HMODULE loaded_module = nullptr;

// Throws with the export's name rather than returning null, so a missing export shows up at load
// and not as a call through a null pointer.
template <typename Function>
Function resolve(HMODULE module, const char* export_name) {
    FARPROC address = GetProcAddress(module, export_name);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + export_name);
    return reinterpret_cast<Function>(address);
}

HANDLE handle(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::uintptr_t value(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

const Library& library() {
    static Library api;
    if (loaded_module == nullptr) {
        loaded_module = LoadLibraryA("kestrum.dll");
        if (loaded_module == nullptr) throw std::runtime_error("LoadLibraryA(\"kestrum.dll\") failed");
        // The table is read by position, so its order matters: resolve casts to whatever type is
        // asked for, and a reordered table would bind the wrong function without an error.
        api.decon = resolve<decltype(api.decon)>(loaded_module, exported_functions[0].name);
        api.read = resolve<decltype(api.read)>(loaded_module, exported_functions[1].name);
        api.write = resolve<decltype(api.write)>(loaded_module, exported_functions[2].name);
    }
    return api;
}

void unload_library() {
    if (loaded_module != nullptr && FreeLibrary(loaded_module)) loaded_module = nullptr;
}

unsigned long current_process_id() { return GetCurrentProcessId(); }

unsigned usable_processors() {
    DWORD_PTR usable = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &usable, &system)) return 1;
    unsigned count = 0;
    // Each step clears the lowest set bit, so the loop runs once per usable processor: 1011
    // becomes 1010, 1000, then 0, giving 3.
    for (; usable != 0; usable &= usable - 1) ++count;
    return count == 0 ? 1 : count;
}

// Windows tells no thread how long it waited for a processor, so this is the
// wall time; the tests that time calls here run alone (RunsAlone), with no
// other test's processes to wait beside.
OwnTime::OwnTime() : source_(0) { restart(); }
OwnTime::~OwnTime() = default;
// Ticks are milliseconds, stored as nanoseconds to fit the shared field; ms() divides them back
// without loss. Started at tick 5000 and asked at 5047, it gives 47.
void OwnTime::restart() { started_ns_ = GetTickCount64() * 1000000u; }
long OwnTime::ms() const { return static_cast<long>(GetTickCount64() - started_ns_ / 1000000u); }

bool answer_platform_request(const std::string&, const std::vector<std::string>&, std::string&) { return false; }

std::string program_path() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length equal to the buffer's size means the path was cut short.
    if (length == 0 || length == MAX_PATH) throw std::runtime_error("cannot find this program");
    return std::string(path, length);
}

Child::Child() : Child(program_path()) {}

Child::Child(const std::string& program) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_input = nullptr, child_output = nullptr, to_child = nullptr, from_child = nullptr;
    if (!CreatePipe(&child_input, &to_child, &inheritable, 0) ||
        !CreatePipe(&from_child, &child_output, &inheritable, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    // Only the child's ends are inherited.
    SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);

    // The quotes keep a path with spaces together as one argument.
    std::string command_line = "\"" + program + "\" --child";

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    BOOL ok = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &started);
    // The parent must drop its copies of the child's ends: with child_output still open here,
    // ReadFile would never report the end of the output after the child is gone.
    CloseHandle(child_input);
    CloseHandle(child_output);
    if (!ok) throw std::runtime_error("CreateProcessA failed");
    CloseHandle(started.hThread);
    process_ = value(started.hProcess);
    process_id_ = started.dwProcessId;
    to_child_ = value(to_child);
    from_child_ = value(from_child);
}

Child::~Child() {
    // Closed before the wait, because end of input is what makes the child finish; the other order
    // would wait out the 30 seconds.
    if (to_child_ != 0) CloseHandle(handle(to_child_));
    if (process_ != 0) {
        WaitForSingleObject(handle(process_), 30000);
        CloseHandle(handle(process_));
    }
    CloseHandle(handle(from_child_));
}

void Child::send(const std::string& bytes) {
    DWORD written = 0;
    if (!WriteFile(handle(to_child_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        throw std::runtime_error("cannot write to the child");
    }
}

bool Child::receive_more() {
    char chunk[4096];
    DWORD got = 0;
    // Blocks until something arrives; a closed pipe makes ReadFile fail, which is reported as
    // false. A chunk may hold part of a line or several, hence pending_.
    if (!ReadFile(handle(from_child_), chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
    pending_.append(chunk, got);
    return true;
}

namespace {

// ntdll's own calls, which suspend and resume every thread of a process at
// once, as a debugger does.
using ProcessCall = LONG(WINAPI*)(HANDLE);
// Gives null when ntdll has no such export, which suspend() and resume() check before calling.
ProcessCall ntdll_call(const char* name) {
    return reinterpret_cast<ProcessCall>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

}  // namespace

void Child::suspend() {
    static const ProcessCall suspend_process = ntdll_call("NtSuspendProcess");
    // A negative status is a failure.
    if (suspend_process == nullptr || suspend_process(handle(process_)) < 0) {
        throw std::runtime_error("cannot suspend the child");
    }
}

void Child::resume() {
    static const ProcessCall resume_process = ntdll_call("NtResumeProcess");
    if (resume_process == nullptr || resume_process(handle(process_)) < 0) {
        throw std::runtime_error("cannot resume the child");
    }
}

void Child::kill() {
    // TerminateProcess only starts the ending and may return before the process is gone, so the
    // wait must follow.
    TerminateProcess(handle(process_), 1);
    wait_until_gone();
}

void Child::wait_until_gone() {
    // Leaves process_ set for the destructor, whose own wait returns at once for an ended process
    // and which then closes the handle.
    WaitForSingleObject(handle(process_), 30000);
}
