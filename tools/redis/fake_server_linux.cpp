#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "redis/fake_server.h"

struct FakeServer::State {
    int listener = -1;
    std::thread thread;
};

bool start_network() { return true; }

FakeServer::FakeServer(std::string reply, int gap_ms) : state_(new State) {
    state_->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(state_->listener, reinterpret_cast<sockaddr*>(&address), size);
    listen(state_->listener, 1);
    getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    state_->thread = std::thread([listener = state_->listener, reply, gap_ms] {
        int client = accept(listener, nullptr, nullptr);
        char command[4096];
        if (recv(client, command, sizeof command, 0) > 0) {
            for (char byte : reply) {
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                if (send(client, &byte, 1, MSG_NOSIGNAL) != 1) break;
            }
        }
        close(client);
    });
}

FakeServer::~FakeServer() {
    state_->thread.join();
    close(state_->listener);
    delete state_;
}
