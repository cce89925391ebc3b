// A server for redis_link_test on a free loopback port, one implementation
// per platform (fake_server_linux.cpp, fake_server_win32.cpp): it sends
// `reply` to its first client once that client has sent something, `gap_ms`
// before each byte, then closes the connection.
#ifndef KESTRUM_TOOLS_REDIS_FAKE_SERVER_H
#define KESTRUM_TOOLS_REDIS_FAKE_SERVER_H

#include <cstdint>
#include <string>

// Ready to use sockets (Winsock wants to be started).
bool start_network();

class FakeServer {
public:
    FakeServer(std::string reply, int gap_ms);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    int port() const { return port_; }

    struct State;

private:
    int port_ = 0;
    State* state_;
};

#endif
