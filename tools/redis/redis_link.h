// One connection to a Redis server, as kestrum bridge needs it: commands
// sent as a pipeline and their replies read in order, and, for a connection
// that has subscribed, the messages that have arrived. One implementation on
// every platform (redis_link.cpp): the protocol's reader of our own
// (resp_reader.h) over a TCP socket of the platform's (socket.h).
//
// Every call returns false once the connection is lost, a reply did not come
// whole in time, or the server broke the protocol; the link is then of no
// more use and is dropped, and failure() says which it was. Nothing read
// from the server is trusted: a reply is only bytes of a known shape, within
// the reader's bounds, which the bridge checks before it uses any of them.
#ifndef KESTRUM_TOOLS_REDIS_REDIS_LINK_H
#define KESTRUM_TOOLS_REDIS_REDIS_LINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "redis/resp_reader.h"

using Command = std::vector<std::string>;

// How long a connect may take, and how long each reply that run() waits for
// may take to come whole, from the moment the wait for it begins, before the
// server counts as lost: a server that sends a byte now and then cannot hold
// a call up for longer. A write that the server does not take has as long
// for each part the system sends.
inline constexpr int redis_timeout_ms = 2000;

class RedisLink {
public:
    // Connects to `host`:`port`; null with `error` set when it cannot.
    static std::unique_ptr<RedisLink> open(const std::string& host, int port, std::string& error);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Sends every command at once, then reads one reply for each, in order.
    bool run(const std::vector<Command>& commands, std::vector<Reply>& replies);
    // Sends commands whose replies come later, as messages (SUBSCRIBE).
    bool send(const std::vector<Command>& commands);
    // The replies and messages that have arrived, without waiting for more.
    bool take_arrived(std::vector<Reply>& arrived);
    // What to wait on for arrivals: a descriptor natively, a SOCKET on Windows.
    std::uintptr_t socket() const;
    // Why a call returned false, for a log line.
    std::string failure() const;

    struct State;

private:
    explicit RedisLink(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

#endif
