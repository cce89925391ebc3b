#include <winsock2.h>
#include <windows.h>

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
