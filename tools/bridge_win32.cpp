#include <winsock2.h>
#include <windows.h>

#include "bridge_platform.h"
#include "name.h"
#include "platform/listing.h"

namespace {

volatile LONG stop_flag = 0;

BOOL WINAPI on_console_event(DWORD event) {
    InterlockedExchange(&stop_flag, 1);
    // The system ends the process when this returns from a close, log-off or
    // shut-down, so it waits here while the main thread lets go and exits.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void catch_stop() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_requested() { return InterlockedCompareExchange(&stop_flag, 0, 0) != 0; }

bool start_network() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) return std::string();
    return std::string(name, length);
}

// On Windows the key depends on the object that the name reaches, which
// only a handle to it tells: one is opened for the moment it takes, so the
// bridge holds nothing that it did not bring in.
std::optional<std::uint64_t> turn_key_of(const std::string& name) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (mapping == nullptr) return std::nullopt;
    std::uint64_t key = kestrum::platform::turn_key(kestrum::name_of(name.c_str(), name.size()),
                                                    reinterpret_cast<kestrum::platform::RegionHandle>(mapping));
    CloseHandle(mapping);
    return key;
}

namespace {

void add_listed(const kestrum::platform::ListedRegion& region, void* context) {
    static_cast<std::vector<LocalRegion>*>(context)->push_back(
        {std::string(region.name.text, region.name.length), region.capacity, false, false});
}

}  // namespace

// Windows tells nobody who else holds a file mapping.
bool list_local_regions(std::vector<LocalRegion>& regions, const HeldRegions&) {
    return kestrum::platform::list_regions(add_listed, &regions);
}

std::uint64_t microseconds_now() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                                      now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}

// Windows tells nobody of file mappings made or closed: the bridge lists
// them on a timer.
RegionWatch::RegionWatch() = default;
RegionWatch::~RegionWatch() = default;

bool RegionWatch::tells_of_changes() const { return false; }

Woken RegionWatch::wait(std::optional<std::uintptr_t> socket, std::uint64_t microseconds) {
    Woken woken;
    if (!socket) {
        Sleep(static_cast<DWORD>((microseconds + 999) / 1000));
        return woken;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(*socket), &readable);
    timeval timeout = {static_cast<long>(microseconds / 1000000), static_cast<long>(microseconds % 1000000)};
    woken.socket_readable = select(0, &readable, nullptr, nullptr, &timeout) > 0;
    return woken;
}
