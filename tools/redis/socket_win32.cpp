#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "common/clock.h"
#include "redis/socket.h"

namespace {

std::string winsock_error(const char* what) {
    return std::string(what) + " (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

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

// This build speaks no TLS: across an untrusted network the server is
// reached through a tunnel, and make_tls_context says so.
class TlsSession {};

std::shared_ptr<const TlsContext> make_tls_context(const TlsSettings&, std::string& error) {
    error = "TLS (rediss://, --tls) is not supported by Windows builds: reach the server through a TLS tunnel "
            "(stunnel, or an SSH forward) and give --server its local end";
    return nullptr;
}

struct TcpSocket::Address {
    sockaddr_storage bytes;
    int size, family, type, protocol;
};

TcpSocket::TcpSocket(std::vector<Address> addresses)
    : addresses_(std::move(addresses)), handle_(INVALID_SOCKET), signal_(0) {}

// The TLS context is always null here, as make_tls_context makes none.
std::unique_ptr<TcpSocket> TcpSocket::connect(const std::string& host, int port, const TlsContext*,
                                              std::string& error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        error = "the host cannot be found";
        return nullptr;
    }
    std::vector<Address> addresses;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Address one = {};
        std::memcpy(&one.bytes, address->ai_addr, address->ai_addrlen);
        one.size = static_cast<int>(address->ai_addrlen);
        one.family = address->ai_family;
        one.type = address->ai_socktype;
        one.protocol = address->ai_protocol;
        addresses.push_back(one);
    }
    freeaddrinfo(found);
    std::unique_ptr<TcpSocket> socket(new TcpSocket(std::move(addresses)));
    WSAEVENT signal = WSACreateEvent();
    if (signal == WSA_INVALID_EVENT) {
        error = winsock_error("the socket cannot signal");
        return nullptr;
    }
    socket->signal_ = reinterpret_cast<std::uintptr_t>(signal);
    error = "the host has no address";
    if (!socket->start_next(error)) return nullptr;
    return socket;
}

// Each socket tried signals the one event: its connect's end, arrivals,
// close, and room to send.
bool TcpSocket::start_next(std::string& error) {
    if (handle_ != INVALID_SOCKET) closesocket(static_cast<SOCKET>(handle_));
    handle_ = INVALID_SOCKET;
    while (next_ < addresses_.size()) {
        const Address& address = addresses_[next_++];
        SOCKET candidate = ::socket(address.family, address.type, address.protocol);
        if (candidate == INVALID_SOCKET) {
            error = winsock_error("no socket");
            continue;
        }
        // WSAEventSelect makes the socket non-blocking too.
        if (WSAEventSelect(candidate, reinterpret_cast<WSAEVENT>(signal_), FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0 ||
            (::connect(candidate, reinterpret_cast<const sockaddr*>(&address.bytes), address.size) != 0 &&
             WSAGetLastError() != WSAEWOULDBLOCK)) {
            error = winsock_error("the connection failed");
            closesocket(candidate);
            continue;
        }
        BOOL on = TRUE;
        setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(candidate, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
        handle_ = static_cast<std::uintptr_t>(candidate);
        return true;
    }
    return false;
}

int TcpSocket::connected(std::string& error) {
    if (connected_) return 1;
    SOCKET socket = static_cast<SOCKET>(handle_);
    fd_set writes, failed;
    FD_ZERO(&writes);
    FD_SET(socket, &writes);
    FD_ZERO(&failed);
    FD_SET(socket, &failed);
    timeval now = {0, 0};
    if (select(0, nullptr, &writes, &failed, &now) <= 0) return 0;
    if (FD_ISSET(socket, &writes)) {
        connected_ = true;
        return 1;
    }
    int fault = 0;
    int fault_size = sizeof fault;
    getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&fault), &fault_size);
    error = "the connection failed (Winsock error " + std::to_string(fault) + ")";
    return start_next(error) ? 0 : -1;
}

// A linger of 0 s makes the close a reset: whatever the system still holds
// to send is dropped, not retransmitted. A link is closed when it is given
// up, often because the network was cut; commands it sent into the cut must
// not reach the server after the cut heals, long after the bridge stopped
// waiting for them.
TcpSocket::~TcpSocket() {
    SOCKET socket = static_cast<SOCKET>(handle_);
    if (socket != INVALID_SOCKET) {
        linger reset = {1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
        closesocket(socket);
    }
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
    // Here 0 means that nothing has arrived yet and the link still stands, whereas recv's own 0,
    // the orderly close, was turned into -1 above.
    if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    error = winsock_error("the connection failed");
    return -1;
}

bool TcpSocket::wants_writable(bool sending) const { return !connected_ || sending; }

bool TcpSocket::wait_ready(std::uint64_t deadline, bool or_writable) {
    return wait_for(static_cast<SOCKET>(handle_), true, or_writable, deadline);
}
