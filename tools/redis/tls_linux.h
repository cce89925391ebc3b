// TLS over the native socket (socket_linux.cpp), with OpenSSL: the
// settings loaded once (TlsContext), and each connection's state
// (TlsSession), driven a step at a time so that nothing waits.
#ifndef KESTRUM_TOOLS_REDIS_TLS_LINUX_H
#define KESTRUM_TOOLS_REDIS_TLS_LINUX_H

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "redis/socket.h"

// The CAs trusted, the client's certificate and key, and the rules every
// connection follows: TLS 1.2 at least, and the server's chain verified.
// Fixed once made, so shared by every connection.
class TlsContext {
public:
    explicit TlsContext(SSL_CTX* context) : context_(context) {}
    ~TlsContext() { SSL_CTX_free(context_); }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return context_; }

private:
    SSL_CTX* context_;
};

class TlsSession {
public:
    // For a connection to `host`, a DNS name (sent as SNI) or an address,
    // which the server's certificate must name. Null with `error` set when
    // OpenSSL cannot make one.
    static std::unique_ptr<TlsSession> start(const TlsContext& context, const std::string& host, std::string& error);
    // Frees the state without a close_notify: the socket is closed with a
    // reset (socket_linux.cpp), and nothing waits for the server.
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Moves the handshake on over the connected descriptor `fd`: 1 once it
    // has ended and the server's certificate was verified, 0 while it waits
    // for the socket, -1 with `error` set, for the user, when it failed.
    int handshake(int fd, std::string& error);
    // As TcpSocket::send_some and TcpSocket::receive, once the handshake has
    // ended. A receive reads until OpenSSL holds nothing more to hand over
    // or `buffer` is full.
    long send(const char* data, std::size_t size, std::string& error);
    long receive(char* buffer, std::size_t size, std::string& error);
    // As TcpSocket::wants_writable, once the TCP connect has ended.
    bool wants_writable(bool sending) const;

private:
    TlsSession(SSL* ssl, std::string host) : ssl_(ssl), host_(std::move(host)) {}
    SSL* ssl_;
    std::string host_;  // as the user named it, for the messages
    bool attached_ = false;
    bool done_ = false;
    // Whether the handshake's last step waits for room to send (else for
    // something to read), and whether the last read or send waits on the
    // socket the other way round from what it does.
    bool handshake_wants_write_ = false;
    bool read_wants_write_ = false;
    bool write_wants_read_ = false;
};

#endif
