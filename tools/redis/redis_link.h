// One connection to a Redis server, as kestrum bridge needs it: commands
// queued as a pipeline and their replies taken in order as they come, and,
// for a connection that has subscribed, the messages that have arrived.
// Nothing ever blocks but run(): the owner waits on socket() with its other
// work, then lets the link move what it can (pump). One implementation on
// every platform (redis_link.cpp): the protocol's reader of our own
// (resp_reader.h) over a TCP socket of the platform's (socket.h).
//
// Every call returns false once the connection is lost, a reply owed did
// not come whole in time, or the server broke the protocol; the link is
// then of no more use and is dropped, and failure() says which it was.
// Nothing read from the server is trusted: a reply is only bytes of a known
// shape, within the reader's bounds, which the bridge checks before it uses
// any of them. Replies stay in the reader until they are taken, so its
// bound holds for all that came and was not taken yet.
#ifndef KESTRUM_TOOLS_REDIS_REDIS_LINK_H
#define KESTRUM_TOOLS_REDIS_REDIS_LINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "redis/resp_reader.h"
#include "redis/socket.h"

using Command = std::vector<std::string>;

// How long a connect may take, and by default how long each reply owed may
// take to come whole, from the moment it is owed (its command queued, or the
// reply before it whole), before the server counts as lost: a server that
// sends a byte now and then cannot stretch it. Commands that the server
// does not take are late as their replies are.
inline constexpr int redis_timeout_ms = 2000;

class RedisLink {
public:
    // Starts to connect to `host`:`port`, over TLS with `tls` unless it is
    // null; null with `error` set when it cannot even start. The connect
    // goes on as the link is pumped, and has redis_timeout_ms to end, TLS
    // handshake included; what is queued meanwhile goes once it has. Each
    // reply owed has `reply_timeout_ms` to come whole.
    static std::unique_ptr<RedisLink> open(const std::string& host, int port, const TlsContext* tls,
                                           std::string& error, int reply_timeout_ms = redis_timeout_ms);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Queues the commands, each owing one reply, to go at the next pump.
    void queue(const std::vector<Command>& commands);
    // Queues commands whose replies are not owed: they come as messages do
    // (SUBSCRIBE), to take with the rest.
    void queue_unowed(const std::vector<Command>& commands);
    // Sends what the system takes of what is queued and, when `readable`,
    // reads what has come, without waiting; false once the link failed, or
    // a reply owed is late at `now`.
    bool pump(std::uint64_t now, bool readable = true);
    // How many whole replies (and messages) have come and wait to be taken.
    std::size_t ready() const;
    // The oldest of them, if one has come.
    bool take(Reply& reply);
    // Whether a wait for the link should wake when its socket takes more:
    // queued bytes, a connect under way, or a TLS step that must send
    // (TcpSocket::wants_writable).
    bool wants_to_send() const;
    // When the reply owed first is late (microseconds_now's clock), or 0
    // when none is owed.
    std::uint64_t reply_deadline() const;
    // The socket, and what to wait on for it (socket.h, TcpSocket::signal).
    std::uintptr_t socket() const;
    std::uintptr_t signal() const;

    // Queues every command, then waits until one reply for each has come,
    // and takes them, in order: for a caller with nothing else to do.
    bool run(const std::vector<Command>& commands, std::vector<Reply>& replies);
    // Why a call returned false, for a log line.
    std::string failure() const;

    struct State;

private:
    explicit RedisLink(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

#endif
