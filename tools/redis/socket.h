// The system's part of a link to a Redis server: one TCP connection that
// never blocks, plain or over TLS, one implementation per platform
// (socket_linux.cpp with tls_linux.cpp, socket_win32.cpp). Every wait has a
// deadline or a timeout, so no call holds its caller up for longer than it
// was given.
#ifndef KESTRUM_TOOLS_REDIS_SOCKET_H
#define KESTRUM_TOOLS_REDIS_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The files a TLS connection uses: PEM, and empty where not given.
struct TlsSettings {
    std::string ca_file;    // the CA certificates to trust; the system's store when empty
    std::string cert_file;  // the client's certificate and its key, both or neither
    std::string key_file;
};

// The TLS settings loaded once, for every connection made with them.
class TlsContext;
// Null with `error` set, for the user, when a file cannot be used, or when
// this build speaks no TLS (Windows builds).
std::shared_ptr<const TlsContext> make_tls_context(const TlsSettings& settings, std::string& error);

// A connection's TLS state (tls_linux.h).
class TlsSession;

class TcpSocket {
public:
    // Starts to connect to `host`:`port`, with keepalive on and Nagle's
    // delay off, and over TLS with `tls` unless it is null; null with
    // `error` set when it cannot even start (no such host, no address to
    // try). The connect goes on without the caller, who waits on the socket
    // as wants_writable says and then asks connected().
    static std::unique_ptr<TcpSocket> connect(const std::string& host, int port, const TlsContext* tls,
                                              std::string& error);
    // Whether the connect has ended, without waiting: 1 when connected, and
    // over TLS only once the handshake has ended with the server's
    // certificate checked against the CAs and the host's name or address; 0
    // while it goes on (on another of the host's addresses, after one
    // failed); -1 with `error` set when every address failed, or the
    // handshake or the check did.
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
    // connection is closed or failed. A read that fills `buffer` may have
    // left more that was already taken from the system (TLS decrypts whole
    // records): the caller reads again until one does not, since a wait on
    // the socket would not wake for it.
    long receive(char* buffer, std::size_t size, std::string& error);
    // Whether a wait for the socket should wake when the system takes more
    // to send, for a caller with bytes to send or not (`sending`): during
    // the connect; over TLS while a step of the handshake or a read must
    // send first, and not while a send must read first.
    bool wants_writable(bool sending) const;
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
    bool connected_ = false;  // the TCP connect, whatever TLS still has to do
    std::unique_ptr<TlsSession> tls_;
    std::uintptr_t handle_;
    std::uintptr_t signal_;
};

#endif
