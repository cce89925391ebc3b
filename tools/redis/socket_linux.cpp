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

std::uint64_t deadline_in(int timeout_ms) { return microseconds_now() + static_cast<std::uint64_t>(timeout_ms) * 1000; }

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

std::unique_ptr<TcpSocket> TcpSocket::connect(const std::string& host, int port, int timeout_ms, std::string& error) {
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
    std::uint64_t deadline = deadline_in(timeout_ms);
    int connected = -1;
    error = "the host has no address";
    for (addrinfo* address = found; address != nullptr && connected < 0; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int fault = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (fault == EINPROGRESS) {
            socklen_t size = sizeof fault;
            if (!wait_for(fd, POLLOUT, deadline)) {
                fault = ETIMEDOUT;
            } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &fault, &size) != 0) {
                fault = errno;
            }
        }
        if (fault != 0) {
            error = fault == ETIMEDOUT ? "no answer within " + std::to_string(timeout_ms / 1000) + " s"
                                       : std::strerror(fault);
            close(fd);
            continue;
        }
        keep_alive(fd);
        connected = fd;
    }
    freeaddrinfo(found);
    if (connected < 0) return nullptr;
    return std::unique_ptr<TcpSocket>(new TcpSocket(static_cast<std::uintptr_t>(connected), static_cast<std::uintptr_t>(connected)));
}

// A linger of 0 s makes the close a reset: whatever the kernel still holds
// to send is dropped, not retransmitted. A link is closed when it is given
// up, often because the network was cut; commands it sent into the cut must
// not reach the server after the cut heals, long after the bridge stopped
// waiting for them.
TcpSocket::~TcpSocket() {
    int fd = static_cast<int>(handle_);
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

long TcpSocket::send_some(const char* data, std::size_t size, std::string& error) {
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

bool TcpSocket::wait_ready(std::uint64_t deadline, bool or_writable) {
    return wait_for(static_cast<int>(handle_), static_cast<short>(or_writable ? POLLIN | POLLOUT : POLLIN), deadline);
}
