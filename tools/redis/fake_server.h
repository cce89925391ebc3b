// A server for redis_link_test on a free loopback port, one implementation
// per platform (fake_server_linux.cpp, fake_server_win32.cpp): once its
// first client has sent something, it sends `head`, `gap_ms` before each of
// its bytes, then `part` `repeats` times over, as fast as the client takes
// them, and waits for the client to close the connection. It stops sending
// once the client has gone, so a server can offer far more than anyone
// could hold.
#ifndef KESTRUM_TOOLS_REDIS_FAKE_SERVER_H
#define KESTRUM_TOOLS_REDIS_FAKE_SERVER_H

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

// Ready to use sockets (Winsock wants to be started).
bool start_network();

// The most memory this process has held at once, in bytes.
std::size_t peak_memory_bytes();
// The CPU time the calling thread has used, in microseconds.
std::uint64_t thread_cpu_microseconds();

class FakeServer {
public:
    FakeServer(std::string head, int gap_ms, std::string part = "", long long repeats = 0);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    int port() const { return port_; }
    // Waits for the client to have gone: true when it went with a reset.
    bool client_reset();

    struct State;

private:
    int port_ = 0;
    State* state_;
};

// What each platform's server sends once asked: `head`, with `pause()`
// before each byte when it has a gap, then `part` `repeats` times over, in
// blocks of whole parts of about 64 KiB, so that many small parts are not a
// send each. `send_fully` is false once the client has gone.
inline void send_reply(const std::string& head, int gap_ms, const std::string& part, long long repeats,
                       const std::function<bool(const char*, std::size_t)>& send_fully,
                       const std::function<void()>& pause) {
    if (gap_ms == 0 && !send_fully(head.data(), head.size())) return;
    for (std::size_t i = 0; gap_ms > 0 && i < head.size(); ++i) {
        pause();
        if (!send_fully(&head[i], 1)) return;
    }
    std::string block = part;
    while (!part.empty() && block.size() + part.size() <= 65536) block += part;
    long long per_block = part.empty() ? 1 : static_cast<long long>(block.size() / part.size());
    for (long long left = repeats; left > 0; left -= per_block) {
        if (!send_fully(block.data(), static_cast<std::size_t>(std::min(left, per_block)) * part.size())) return;
    }
}

#endif
