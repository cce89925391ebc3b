#include <winsock2.h>
#include <windows.h>

#include "redis/fake_server.h"

struct FakeServer::State {
    SOCKET listener = INVALID_SOCKET;
    HANDLE thread = nullptr;
    std::string reply;
    int gap_ms = 0;
};

namespace {

DWORD WINAPI serve(void* context) {
    auto* state = static_cast<FakeServer::State*>(context);
    SOCKET client = accept(state->listener, nullptr, nullptr);
    char command[4096];
    if (recv(client, command, sizeof command, 0) > 0) {
        for (char byte : state->reply) {
            Sleep(static_cast<DWORD>(state->gap_ms));
            if (send(client, &byte, 1, 0) != 1) break;
        }
    }
    closesocket(client);
    return 0;
}

}  // namespace

bool start_network() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

FakeServer::FakeServer(std::string reply, int gap_ms) : state_(new State) {
    state_->reply = std::move(reply);
    state_->gap_ms = gap_ms;
    state_->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    bind(state_->listener, reinterpret_cast<sockaddr*>(&address), size);
    listen(state_->listener, 1);
    getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    state_->thread = CreateThread(nullptr, 0, serve, state_, 0, nullptr);
}

FakeServer::~FakeServer() {
    WaitForSingleObject(state_->thread, INFINITE);
    CloseHandle(state_->thread);
    closesocket(state_->listener);
    delete state_;
}
