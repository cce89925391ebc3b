#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "common/clock.h"
#include "redis/socket.h"

namespace {

std::string winsock_error(const char* what) {
    return std::string(what) + " (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

std::uint64_t deadline_in(int timeout_ms) { return microseconds_now() + static_cast<std::uint64_t>(timeout_ms) * 1000; }

// Waits until `socket` is readable, as `readable` asks, or writable (or,
// for a connect, failed), as `writable` asks, until `deadline`: false when
// it passes first.
bool wait_for(SOCKET socket, bool readable, bool writable, std::uint64_t deadline) {
    fd_set reads, writes, failed;
    FD_ZERO(&reads);
    FD_SET(socket, &reads);
    FD_ZERO(&writes);
    FD_SET(socket, &writes);
    FD_ZERO(&failed);
    FD_SET(socket, &failed);
    std::uint64_t now = microseconds_now();
    std::uint64_t left = now < deadline ? deadline - now : 0;
    timeval timeout = {static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    return select(0, readable ? &reads : nullptr, writable ? &writes : nullptr, &failed, &timeout) > 0;
}

}  // namespace

std::unique_ptr<TcpSocket> TcpSocket::connect(const std::string& host, int port, int timeout_ms, std::string& error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        error = "the host cannot be found";
        return nullptr;
    }
    std::uint64_t deadline = deadline_in(timeout_ms);
    SOCKET connected = INVALID_SOCKET;
    error = "the connection was refused";
    for (addrinfo* address = found; address != nullptr && connected == INVALID_SOCKET; address = address->ai_next) {
        SOCKET candidate = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (candidate == INVALID_SOCKET) continue;
        u_long nonblocking = 1;
        ioctlsocket(candidate, FIONBIO, &nonblocking);
        bool done = ::connect(candidate, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0;
        if (!done && WSAGetLastError() == WSAEWOULDBLOCK) {
            int fault = 0;
            int fault_size = sizeof fault;
            bool answered = wait_for(candidate, false, true, deadline);
            done = answered &&
                   getsockopt(candidate, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&fault), &fault_size) == 0 &&
                   fault == 0;
            if (!answered) error = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
        }
        if (!done) {
            closesocket(candidate);
            continue;
        }
        BOOL on = TRUE;
        setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(candidate, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
        connected = candidate;
    }
    freeaddrinfo(found);
    if (connected == INVALID_SOCKET) return nullptr;
    WSAEVENT signal = WSACreateEvent();
    if (signal == WSA_INVALID_EVENT || WSAEventSelect(connected, signal, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        error = winsock_error("the socket cannot signal");
        if (signal != WSA_INVALID_EVENT) WSACloseEvent(signal);
        closesocket(connected);
        return nullptr;
    }
    return std::unique_ptr<TcpSocket>(
        new TcpSocket(static_cast<std::uintptr_t>(connected), reinterpret_cast<std::uintptr_t>(signal)));
}

// A linger of 0 s makes the close a reset: whatever the system still holds
// to send is dropped, not retransmitted. A link is closed when it is given
// up, often because the network was cut; commands it sent into the cut must
// not reach the server after the cut heals, long after the bridge stopped
// waiting for them.
TcpSocket::~TcpSocket() {
    SOCKET socket = static_cast<SOCKET>(handle_);
    linger reset = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    closesocket(socket);
    WSACloseEvent(reinterpret_cast<WSAEVENT>(signal_));
}

long TcpSocket::send_some(const char* data, std::size_t size, std::string& error) {
    int count = ::send(static_cast<SOCKET>(handle_), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (count >= 0) return count;
    if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    error = winsock_error("the connection failed");
    return -1;
}

long TcpSocket::receive(char* buffer, std::size_t size, std::string& error) {
    int count = recv(static_cast<SOCKET>(handle_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (count > 0) return count;
    if (count == 0) {
        error = "the server closed the connection";
        return -1;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    error = winsock_error("the connection failed");
    return -1;
}

bool TcpSocket::wait_ready(std::uint64_t deadline, bool or_writable) {
    return wait_for(static_cast<SOCKET>(handle_), true, or_writable, deadline);
}
