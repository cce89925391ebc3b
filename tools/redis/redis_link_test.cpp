// The link against a server of this test's own (fake_server.h): one that
// sends a reply a byte at a time, each well within redis_timeout_ms of the
// last but the whole beyond it, counts as lost, and one that breaks the
// protocol is said to.
#include <cstdio>
#include <string>
#include <vector>

#include "redis/fake_server.h"
#include "redis/redis_link.h"

namespace {

int failures = 0;

void expect_failure(const char* what, const std::string& reply, int gap_ms, const std::string& said) {
    FakeServer server(reply, gap_ms);
    std::string error;
    auto link = RedisLink::open("127.0.0.1", server.port(), error);
    std::vector<Reply> replies;
    if (!link) {
        std::printf("FAIL: %s: cannot connect: %s\n", what, error.c_str());
        ++failures;
    } else if (link->run({{"PING"}}, replies)) {
        std::printf("FAIL: %s: the reply was taken\n", what);
        ++failures;
    } else if (link->failure().compare(0, said.size(), said) != 0) {
        std::printf("FAIL: %s: said \"%s\", not \"%s...\"\n", what, link->failure().c_str(), said.c_str());
        ++failures;
    } else {
        std::printf("%s: %s\n", what, link->failure().c_str());
    }
}

}  // namespace

int main() {
    if (!start_network()) {
        std::printf("FAIL: the network cannot be used\n");
        return 1;
    }
    // Each byte comes in a third of the time a reply has, all of them in
    // more than it has.
    int gap_ms = redis_timeout_ms / 3;
    std::string slow_reply = "+OK\r\n";
    expect_failure("a reply sent a byte at a time", slow_reply, gap_ms,
                   "no whole reply within " + std::to_string(redis_timeout_ms / 1000) + " s");
    expect_failure("a reply of no kind", "?\r\n", 0, "the server broke the protocol");
    return failures == 0 ? 0 : 1;
}
