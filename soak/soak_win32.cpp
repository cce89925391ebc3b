// The soak's platform part on Windows: workers are this program started
// again with CreateProcessA, share a named file mapping of the soak's own,
// and are killed with TerminateProcess. They call the DLL loaded the way a
// host loads it.

#include <windows.h>

#include <string>

#include "exported_functions.h"
#include "soak.h"

namespace soak::platform {

namespace {

Shared* map_block(HANDLE mapping) {
    if (mapping == nullptr) return nullptr;
    return static_cast<Shared*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
}

std::string program_path() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length);
}

}  // namespace

// The supervisor keeps its handle, so the block lives as long as the soak.
Shared* make_shared_block(std::string& handle_text) {
    handle_text = "kestrum-soak-block-" + std::to_string(GetCurrentProcessId());
    return map_block(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared),
                                        handle_text.c_str()));
}

Shared* open_shared_block(const std::string& handle_text) {
    return map_block(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, handle_text.c_str()));
}

Worker start_worker(const std::string& handle_text, std::uint64_t seed, bool, std::uint64_t) {
    std::string program = program_path();
    std::string command_line = "\"" + program + "\" --worker " + handle_text + " " + std::to_string(seed) + " 0";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    Worker worker;
    if (CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &started)) {
        CloseHandle(started.hThread);
        worker.process = reinterpret_cast<std::uintptr_t>(started.hProcess);
    }
    return worker;
}

void kill_worker(Worker& worker) {
    if (worker.process == 0) return;
    TerminateProcess(reinterpret_cast<HANDLE>(worker.process), 1);
    worker.killed = true;
}

bool has_ended(Worker& worker, bool& killed_itself) {
    killed_itself = false;
    if (worker.process == 0) return true;
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(worker.process), 0) != WAIT_OBJECT_0) return false;
    CloseHandle(reinterpret_cast<HANDLE>(worker.process));
    worker.process = 0;
    return true;
}

void wait_for(Worker& worker) {
    if (worker.process == 0) return;
    WaitForSingleObject(reinterpret_cast<HANDLE>(worker.process), 30000);
    CloseHandle(reinterpret_cast<HANDLE>(worker.process));
    worker.process = 0;
}

// Through void (*)(), the type that any function pointer may pass as.
template <typename Function>
void resolve(HMODULE dll, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

bool load_calls(bool, Calls& calls) {
    HMODULE dll = LoadLibraryA("kestrum.dll");
    if (dll == nullptr) return false;
    resolve(dll, exported_functions[0].name, calls.decon);
    resolve(dll, exported_functions[1].name, calls.read);
    resolve(dll, exported_functions[2].name, calls.write);
    return calls.write != nullptr && calls.read != nullptr && calls.decon != nullptr;
}

std::uint64_t microseconds_now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) / static_cast<std::uint64_t>(frequency.QuadPart) * 1000000 +
           static_cast<std::uint64_t>(now.QuadPart) % static_cast<std::uint64_t>(frequency.QuadPart) * 1000000 /
               static_cast<std::uint64_t>(frequency.QuadPart);
}

std::uint64_t waited_for_processor_us() { return 0; }

void sleep_ms(unsigned ms) { Sleep(ms); }

unsigned this_process_id() { return GetCurrentProcessId(); }

// A region under Windows is its mapping object: the reads of every name at
// the end have already looked for it.
int regions_left_behind(unsigned) { return 0; }

bool has_fault_points() { return false; }

unsigned pause_between_kills_ms() { return 40; }

}  // namespace soak::platform
