#include <winsock2.h>
#include <windows.h>

#include <algorithm>

#include "bridge/bridge_platform.h"
#include "name.h"
#include "platform/region.h"
#include "platform/win32/mappings.h"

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

// A file's access list says who may read it on Windows, which is not
// looked at: a user's profile is private by default.
bool open_to_others(const char*) { return false; }

namespace {

// A named object in the session's namespace, where the regions are; the
// listing of regions passes over it, as it is no file mapping.
constexpr char bridge_mutex_name[] = "kestrum-bridge";

}  // namespace

// Only whether the mutex exists matters, never who owns it: its one handle
// stays open until the process ends, and the object goes with it.
bool serve_regions_alone(std::string& fault) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, bridge_mutex_name);
    DWORD error = GetLastError();
    if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) return true;
    if (mutex != nullptr) {
        CloseHandle(mutex);
        fault = "another bridge already serves this machine's regions (this session's)";
    } else {
        // ERROR_INVALID_HANDLE: an object of another kind, a region say, has the name.
        fault = std::string("the bridge's mutex \"") + bridge_mutex_name + "\" cannot be made: error " +
                std::to_string(error);
    }
    return false;
}

// Handles are no scarce resource on Windows.
bool allow_held_regions(std::size_t, std::string&) { return true; }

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

// A region's handle count tells only a holder whether others hold it too.
kestrum::platform::RegionHandle join_live_region(const std::string& name) {
    return kestrum::platform::join_region(kestrum::name_of(name.c_str(), name.size()));
}

// Windows tells nobody of file mappings made or closed: the bridge looks on
// a timer (Bridge::look_unwatched).
RegionWatch::RegionWatch() = default;
RegionWatch::~RegionWatch() = default;

bool RegionWatch::tells_of_changes() const { return false; }

bool RegionWatch::follow(const std::map<std::string, bool>&) { return false; }

void RegionWatch::watch_writes(const std::string&) {}

bool RegionWatch::closes_told() { return false; }

// Waits on the sockets' events (TcpSocket::signal), which each socket's
// arrivals, close and room to send set, and which are reset here as their
// socket is told ready: under Wine a wait on events costs less than half of
// a select, and the loop waits some 200 times a second while it looks at
// the sequences.
Woken RegionWatch::wait(std::vector<WaitedSocket>& sockets, std::uint64_t microseconds) {
    DWORD timeout = static_cast<DWORD>((microseconds + 999) / 1000);
    if (sockets.empty()) {
        Sleep(timeout);
        return {};
    }
    HANDLE signals[MAXIMUM_WAIT_OBJECTS] = {};
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(sockets.size(), MAXIMUM_WAIT_OBJECTS));
    for (DWORD i = 0; i < count; ++i) signals[i] = reinterpret_cast<HANDLE>(sockets[i].signal);
    DWORD woken = WaitForMultipleObjects(count, signals, FALSE, timeout);
    if (woken >= WAIT_OBJECT_0 + count) return {};
    for (DWORD i = 0; i < count; ++i) {
        if (i != woken - WAIT_OBJECT_0 && WaitForSingleObject(signals[i], 0) != WAIT_OBJECT_0) continue;
        WSANETWORKEVENTS events;
        WSAEnumNetworkEvents(static_cast<SOCKET>(sockets[i].socket), signals[i], &events);
        sockets[i].ready = true;
    }
    return {};
}
