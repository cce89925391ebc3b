// The system's part of a link to a Redis server: one TCP connection that
// never blocks, one implementation per platform (socket_linux.cpp,
// socket_win32.cpp). Every wait has a deadline or a timeout, so no call
// holds its caller up for longer than it was given.
#ifndef KESTRUM_TOOLS_REDIS_SOCKET_H
#define KESTRUM_TOOLS_REDIS_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TcpSocket {
public:
    // Starts to connect to `host`:`port`, with keepalive on and Nagle's
    // delay off; null with `error` set when it cannot even start (no such
    // host, no address to try). The connect goes on without the caller,
    // who waits on the socket as for room to send and then asks connected().
    static std::unique_ptr<TcpSocket> connect(const std::string& host, int port, std::string& error);
    // Whether the connect has ended, without waiting: 1 when connected, 0
    // while it goes on (on another of the host's addresses, after one
    // failed), -1 with `error` set when every address failed.
    int connected(std::string& error);
    // Closes with a reset (see the implementations).
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Sends what the system takes of `size` bytes at `data`, without
    // waiting: the count of bytes taken (0 when it takes none just now), or
    // -1 with `error` set once the connection failed.
    long send_some(const char* data, std::size_t size, std::string& error);
    // Reads what has come into `buffer`, without waiting: the count of bytes
    // read (0 when none have come), or -1 with `error` set once the
    // connection is closed or failed.
    long receive(char* buffer, std::size_t size, std::string& error);
    // Waits until there is something to read (or the connection ended), or,
    // with `or_writable`, until the system takes more to send: false once
    // `deadline` (on microseconds_now's clock) has passed.
    bool wait_ready(std::uint64_t deadline, bool or_writable);
    // A descriptor natively, a SOCKET on Windows.
    std::uintptr_t handle() const { return handle_; }
    // What a wait for the socket waits on: the descriptor natively; on
    // Windows an event that the socket's arrivals, closes and room to send
    // signal (WSAEventSelect), as waiting on an event costs far less under
    // Wine than a select.
    std::uintptr_t signal() const { return signal_; }

    struct Address;

private:
    explicit TcpSocket(std::vector<Address> addresses);
    // Starts the connect to the next address left: false with `error` set
    // when none takes one.
    bool start_next(std::string& error);
    std::vector<Address> addresses_;
    std::size_t next_ = 0;
    bool connected_ = false;
    std::uintptr_t handle_;
    std::uintptr_t signal_;
};

#endif
