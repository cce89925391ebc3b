#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>

#include "redis/fake_server.h"

// CreateThread hands its function a single pointer, so the reply's parts travel in here beside the
// socket.
struct FakeServer::State {
    SOCKET listener = INVALID_SOCKET;
    HANDLE thread = nullptr;
    std::string head;
    int gap_ms = 0;
    std::string part;
    long long repeats = 0;
    bool client_reset = false;  // written by the thread, read once it has ended
};

namespace {

bool send_fully(SOCKET client, const char* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        // A send may take only part of the data: if 6 of 10 bytes go, the next call offers the
        // remaining 4 from offset 6.
        int count = send(client, data + sent, static_cast<int>(size - sent), 0);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// True when the client went with a reset.
bool serve(SOCKET client, const FakeServer::State& state) {
    char command[4096];
    if (recv(client, command, sizeof command, 0) <= 0) return false;
    send_reply(
        state.head, state.gap_ms, state.part, state.repeats,
        [client](const char* data, std::size_t size) { return send_fully(client, data, size); },
        [&state] { Sleep(static_cast<DWORD>(state.gap_ms)); });
    int count;
    while ((count = recv(client, command, sizeof command, 0)) > 0) {
    }
    if (count == SOCKET_ERROR) return WSAGetLastError() == WSAECONNRESET;
    // Under Wine a reset now and then reads as a plain end (seen on a busy
    // machine). What tells them apart then is what is left: a connection
    // that was reset takes nothing more to send, while one that the client
    // closed without a reset still does, until the client answers that.
    return send(client, "+", 1, 0) == SOCKET_ERROR;
}

DWORD WINAPI serve_first_client(void* context) {
    auto* state = static_cast<FakeServer::State*>(context);
    SOCKET client = accept(state->listener, nullptr, nullptr);
    state->client_reset = serve(client, *state);
    closesocket(client);
    return 0;
}

}  // namespace

bool start_network() {
    WSADATA data;
    // Winsock calls fail until this has succeeded, so it has to come before the first FakeServer.
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

std::size_t peak_memory_bytes() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return std::max(counters.PeakWorkingSetSize, counters.PeakPagefileUsage);
}

std::uint64_t thread_cpu_microseconds() {
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    auto ticks = [](const FILETIME& time) {
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    // FILETIME counts units of 100 ns, so 25 ticks come out as 2 microseconds.
    return (ticks(kernel) + ticks(user)) / 10;
}

FakeServer::FakeServer(std::string head, int gap_ms, std::string part, long long repeats) : state_(new State) {
    state_->head = std::move(head);
    state_->gap_ms = gap_ms;
    state_->part = std::move(part);
    state_->repeats = repeats;
    state_->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    bind(state_->listener, reinterpret_cast<sockaddr*>(&address), size);
    listen(state_->listener, 1);
    getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    state_->thread = CreateThread(nullptr, 0, serve_first_client, state_, 0, nullptr);
}

bool FakeServer::client_reset() {
    // Waiting on a thread that has ended returns at once, so this can be called repeatedly, and
    // the destructor can wait again while the handle is open.
    WaitForSingleObject(state_->thread, INFINITE);
    return state_->client_reset;
}

FakeServer::~FakeServer() {
    WaitForSingleObject(state_->thread, INFINITE);
    CloseHandle(state_->thread);
    closesocket(state_->listener);
    delete state_;
}
