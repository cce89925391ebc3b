// The cost of the bridge's connect to the server, plain and over TLS, beside
// the raw platform calls of a plain one, on one server in one run
// (scripts/bridge-bench.sh --tls runs it): each connect is made and a PING
// answered on it, then it is closed, ROUNDS times each way, in turn.
//   connect_bench PLAIN-PORT TLS-PORT CA-FILE ROUNDS
// prints, for each way, the median and 99th percentile in ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.h"
#include "redis/redis_link.h"

namespace {

// socket, connect, a PING sent and its reply read, close: what a plain
// connect costs without the link.
bool raw_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char reply[16];
    bool done = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                send(fd, "PING\r\n", 6, 0) == 6 && recv(fd, reply, sizeof reply, 0) == 7;
    close(fd);
    return done;
}

bool link_connect(int port, const TlsContext* tls) {
    std::string error;
    auto link = RedisLink::open("127.0.0.1", port, tls, error);
    std::vector<Reply> replies;
    return link && link->run({{"PING"}}, replies) && replies[0].text == "PONG";
}

void report(const char* way, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%s %.3f %.3f\n", way, ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: connect_bench PLAIN-PORT TLS-PORT CA-FILE ROUNDS\n");
        return 2;
    }
    int plain = std::atoi(argv[1]), secure = std::atoi(argv[2]), rounds = std::atoi(argv[4]);
    TlsSettings settings;
    settings.ca_file = argv[3];
    std::string error;
    auto tls = make_tls_context(settings, error);
    if (!tls || rounds < 1) {
        std::fprintf(stderr, "connect_bench: %s\n", tls ? "ROUNDS must be 1 or more" : error.c_str());
        return 2;
    }
    std::vector<double> raw, link, over_tls;
    for (int round = 0; round < rounds; ++round) {
        std::uint64_t start = microseconds_now();
        if (!raw_connect(plain)) return 1;
        std::uint64_t raw_end = microseconds_now();
        if (!link_connect(plain, nullptr)) return 1;
        std::uint64_t link_end = microseconds_now();
        if (!link_connect(secure, tls.get())) return 1;
        std::uint64_t tls_end = microseconds_now();
        raw.push_back((raw_end - start) / 1000.0);
        link.push_back((link_end - raw_end) / 1000.0);
        over_tls.push_back((tls_end - link_end) / 1000.0);
    }
    report("raw", raw);
    report("plain", link);
    report("tls", over_tls);
    return 0;
}
