/*
 * Plays a scripted reply to a single client over POSIX sockets, with a std::thread per server. The
 * constructor binds and listens before it starts that thread, so a client can connect as soon as
 * the constructor returns. The thread accepts, runs serve and stores how the client left in the
 * shared State. Both client_reset and the destructor join the thread before they read or free that
 * State.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "redis/fake_server.h"

namespace {

bool send_fully(int client, const char* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        // MSG_NOSIGNAL makes a send to a departed client return -1; without it, SIGPIPE would by
        // default end the whole process.
        ssize_t count = send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// True when the client went with a reset.
bool serve(int client, const std::string& head, int gap_ms, const std::string& part, long long repeats) {
    char command[4096];
    if (recv(client, command, sizeof command, 0) <= 0) return false;
    send_reply(
        head, gap_ms, part, repeats, [client](const char* data, std::size_t size) { return send_fully(client, data, size); },
        [gap_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms)); });
    ssize_t count;
    while ((count = recv(client, command, sizeof command, 0)) > 0) {
    }
    return count < 0 && errno == ECONNRESET;
}

}  // namespace

struct FakeServer::State {
    int listener = -1;
    std::thread thread;
    bool client_reset = false;  // written by the thread, read once it is joined
};

bool start_network() { return true; }

std::size_t peak_memory_bytes() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 2048 becomes 2097152 bytes.
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

std::uint64_t thread_cpu_microseconds() {
    timespec used;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<std::uint64_t>(used.tv_sec) * 1000000 + static_cast<std::uint64_t>(used.tv_nsec) / 1000;
}

FakeServer::FakeServer(std::string head, int gap_ms, std::string part, long long repeats) : state_(new State) {
    state_->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still zero here, so the system picks a free one, which getsockname then reads
    // back.
    bind(state_->listener, reinterpret_cast<sockaddr*>(&address), size);
    listen(state_->listener, 1);
    getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    state_->thread = std::thread([state = state_, head, gap_ms, part, repeats] {
        int client = accept(state->listener, nullptr, nullptr);
        state->client_reset = serve(client, head, gap_ms, part, repeats);
        close(client);
    });
}

bool FakeServer::client_reset() {
    if (state_->thread.joinable()) state_->thread.join();
    return state_->client_reset;
}

FakeServer::~FakeServer() {
    // client_reset may have joined already, and a second join would throw.
    if (state_->thread.joinable()) state_->thread.join();
    close(state_->listener);
    delete state_;
}
