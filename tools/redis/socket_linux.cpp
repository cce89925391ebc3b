#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "redis/socket.h"
#include "redis/tls_linux.h"

namespace {

// Milliseconds left until `deadline`, rounded up, for poll.
int ms_until(std::uint64_t deadline) {
    std::uint64_t now = microseconds_now();
    return now < deadline ? static_cast<int>((deadline - now + 999) / 1000) : 0;
}

// Waits for `events` on `fd` until `deadline`: false when it passes first.
bool wait_for(int fd, short events, std::uint64_t deadline) {
    for (;;) {
        pollfd waited = {fd, events, 0};
        int ready = poll(&waited, 1, ms_until(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A peer that vanished without closing is found by the kernel within about
// half a minute: probes after 15 s idle, every 5 s, three of them.
void keep_alive(int fd) {
    int on = 1, idle = 15, interval = 5, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

struct TcpSocket::Address {
    sockaddr_storage bytes;
    socklen_t size;
    int family, type, protocol;
};

TcpSocket::TcpSocket(std::vector<Address> addresses)
    : addresses_(std::move(addresses)), handle_(static_cast<std::uintptr_t>(-1)), signal_(handle_) {}

std::unique_ptr<TcpSocket> TcpSocket::connect(const std::string& host, int port, const TlsContext* tls,
                                              std::string& error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int looked_up = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked_up != 0) {
        error = std::string("the host cannot be found: ") + gai_strerror(looked_up);
        return nullptr;
    }
    std::vector<Address> addresses;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Address one = {};
        std::memcpy(&one.bytes, address->ai_addr, address->ai_addrlen);
        one.size = address->ai_addrlen;
        one.family = address->ai_family;
        one.type = address->ai_socktype;
        one.protocol = address->ai_protocol;
        addresses.push_back(one);
    }
    freeaddrinfo(found);
    std::unique_ptr<TcpSocket> socket(new TcpSocket(std::move(addresses)));
    if (tls != nullptr && !(socket->tls_ = TlsSession::start(*tls, host, error))) return nullptr;
    error = "the host has no address";
    if (!socket->start_next(error)) return nullptr;
    return socket;
}

bool TcpSocket::start_next(std::string& error) {
    if (handle_ != static_cast<std::uintptr_t>(-1)) close(static_cast<int>(handle_));
    handle_ = signal_ = static_cast<std::uintptr_t>(-1);
    while (next_ < addresses_.size()) {
        const Address& address = addresses_[next_++];
        int fd = ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.bytes), address.size) == 0 || errno == EINPROGRESS) {
            keep_alive(fd);
            handle_ = signal_ = static_cast<std::uintptr_t>(fd);
            return true;
        }
        error = std::strerror(errno);
        close(fd);
    }
    return false;
}

// Over TLS the handshake follows the TCP connect, on the address that took
// it; a failed handshake or check ends the connect, as trying the host's
// other addresses would meet the same certificate.
int TcpSocket::connected(std::string& error) {
    int fd = static_cast<int>(handle_);
    if (!connected_) {
        pollfd waited = {fd, POLLOUT, 0};
        if (poll(&waited, 1, 0) <= 0) return 0;
        int fault = 0;
        socklen_t size = sizeof fault;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &fault, &size) != 0) fault = errno;
        if (fault != 0) {
            error = std::strerror(fault);
            return start_next(error) ? 0 : -1;
        }
        connected_ = true;
    }
    return tls_ ? tls_->handshake(fd, error) : 1;
}

// A linger of 0 s makes the close a reset: whatever the kernel still holds
// to send is dropped, not retransmitted. A link is closed when it is given
// up, often because the network was cut; commands it sent into the cut must
// not reach the server after the cut heals, long after the bridge stopped
// waiting for them. Over TLS no close_notify is sent or waited for: the
// TLS state is freed first, and the reset ends the connection.
TcpSocket::~TcpSocket() {
    tls_.reset();
    if (handle_ == static_cast<std::uintptr_t>(-1)) return;
    int fd = static_cast<int>(handle_);
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

long TcpSocket::send_some(const char* data, std::size_t size, std::string& error) {
    if (tls_) return tls_->send(data, size, error);
    for (;;) {
        ssize_t count = ::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
        if (count >= 0) return static_cast<long>(count);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) {
            error = std::string("the connection failed: ") + std::strerror(errno);
            return -1;
        }
    }
}

long TcpSocket::receive(char* buffer, std::size_t size, std::string& error) {
    if (tls_) return tls_->receive(buffer, size, error);
    for (;;) {
        ssize_t count = recv(static_cast<int>(handle_), buffer, size, 0);
        if (count > 0) return static_cast<long>(count);
        if (count == 0) {
            error = "the server closed the connection";
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) {
            error = std::string("the connection failed: ") + std::strerror(errno);
            return -1;
        }
    }
}

bool TcpSocket::wants_writable(bool sending) const {
    if (!connected_) return true;
    return tls_ ? tls_->wants_writable(sending) : sending;
}

bool TcpSocket::wait_ready(std::uint64_t deadline, bool or_writable) {
    return wait_for(static_cast<int>(handle_), static_cast<short>(or_writable ? POLLIN | POLLOUT : POLLIN), deadline);
}
