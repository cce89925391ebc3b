// The link against a server of this test's own (fake_server.h): one that
// sends a reply a byte at a time, each well within redis_timeout_ms of the
// last but the whole beyond it, counts as lost; one that breaks the
// protocol, or announces more than the reader's bounds, is refused with the
// reader's reason, before the process holds what it sends, and the link
// given up closes with a reset; a large reply within the bounds costs its
// size, not its size squared.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "redis/fake_server.h"
#include "redis/redis_link.h"

namespace {

int failures = 0;

void fail(const char* what, const std::string& why) {
    std::printf("FAIL: %s: %s\n", what, why.c_str());
    ++failures;
}

std::unique_ptr<RedisLink> link_to(const FakeServer& server, const char* what) {
    std::string error;
    auto link = RedisLink::open("127.0.0.1", server.port(), nullptr, error);
    if (!link) fail(what, "cannot connect: " + error);
    return link;
}

struct Hostile {
    const char* what;
    std::string head;
    int gap_ms;
    std::string part;  // sent `repeats` times after the head
    long long repeats;
    std::string said;  // the start of the link's failure
    bool waits_for_close = false;
    std::size_t commands = 1;  // sent at once, each a PING
    // A server with this much to send may not get it all out within a
    // reply's deadline on a slow machine: the link then gives up first,
    // keeping less, which the bound on growth still checks.
    bool may_time_out = false;
};

const std::string broke = "the server broke the protocol: ";
const long long mib = 1024 * 1024;

// Each is refused; the process grows by less than `growth_bound` bytes
// while it is, far less than the server offers.
void expect_refused(const Hostile& hostile, std::size_t growth_bound) {
    std::size_t peak_before = peak_memory_bytes();
    FakeServer server(hostile.head, hostile.gap_ms, hostile.part, hostile.repeats);
    auto link = link_to(server, hostile.what);
    if (!link) return;
    std::vector<Reply> replies;
    if (link->run(std::vector<Command>(hostile.commands, {"PING"}), replies))
        return fail(hostile.what, "the reply was taken");
    std::string failure = link->failure();
    // Let go of now, so that the server stops sending and can be joined.
    link.reset();
    bool reset = server.client_reset();
    std::size_t growth = peak_memory_bytes() - peak_before;
    double offered_mib = static_cast<double>(hostile.head.size() + hostile.part.size() * hostile.repeats) / mib;
    std::printf("%s: %s (the server offered %.0f MiB; the process grew by %.1f MiB)\n", hostile.what, failure.c_str(),
                offered_mib, static_cast<double>(growth) / mib);
    const std::string timed_out = "no whole reply within";
    bool gave_up_first = hostile.may_time_out && failure.compare(0, timed_out.size(), timed_out) == 0;
    if (failure.compare(0, hostile.said.size(), hostile.said) != 0 && !gave_up_first)
        fail(hostile.what, "said \"" + failure + "\", not \"" + hostile.said + "...\"");
    if (growth > growth_bound) fail(hostile.what, "the process grew by " + std::to_string(growth) + " bytes");
    // Only a server that waits, all it sent taken, tells a reset from a
    // close: a client that closes with bytes unread resets in any case.
    if (hostile.waits_for_close && !reset) fail(hostile.what, "the link was closed without a reset");
}

// The calling thread's CPU time, in `used`, for the whole of one reply of
// `count` one-byte strings: false when it did not come whole.
bool cpu_for_array(long long count, std::uint64_t& used) {
    FakeServer server("*" + std::to_string(count) + "\r\n", 0, "$1\r\nx\r\n", count);
    auto link = link_to(server, "a large array");
    if (!link) return false;
    std::vector<Reply> replies;
    std::uint64_t started = thread_cpu_microseconds();
    bool whole = link->run({{"PING"}}, replies);
    used = thread_cpu_microseconds() - started;
    if (!whole) {
        fail("a large array", link->failure());
        return false;
    }
    if (replies[0].elements.size() != static_cast<std::size_t>(count) || replies[0].elements.back().text != "x") {
        fail("a large array", "not read whole");
        return false;
    }
    std::printf("an array of %lld elements: %.1f ms of CPU\n", count, static_cast<double>(used) / 1000);
    return true;
}

}  // namespace

// Under the sanitizers (--sanitized), a parse is some tenfold slower, past
// a reply's deadline for the largest array, which is tried at a tenth; and
// their shadow memory grows with the heap, so the process may grow by four
// times as much.
int main(int argc, char** argv) {
    bool sanitized = argc > 1 && std::strcmp(argv[1], "--sanitized") == 0;
    std::size_t memory_factor = sanitized ? 4 : 1;
    if (!start_network()) {
        std::printf("FAIL: the network cannot be used\n");
        return 1;
    }
    // Each byte comes in a third of the time a reply has, all of them in
    // more than it has.
    int gap_ms = redis_timeout_ms / 3;
    RespLimits limits;
    std::string longest_bulk = std::to_string(limits.longest_bulk);
    std::string most_elements = std::to_string(limits.most_elements);
    // In the order of the memory they may take, as the peak only rises.
    std::vector<Hostile> refused_small = {
        {"a reply sent a byte at a time", "+OK\r\n", gap_ms, "", 0,
         "no whole reply within " + std::to_string(redis_timeout_ms / 1000) + " s"},
        {"a reply of no kind", "?\r\n", 0, "", 0, broke + "a reply of no known type", true},
        {"a huge bulk announced, 400 MB sent", "$9999999999\r\n", 0, std::string(64 * 1024, 'x'), 400 * 16,
         broke + "a bulk string of 9999999999 bytes, longer than " + longest_bulk},
        {"a huge array announced, 60 MB of elements sent", "*100000000\r\n", 0, "$1\r\nx\r\n", 60 * mib / 7,
         broke + "an array of 100000000 elements, more than " + most_elements},
    };
    for (const Hostile& hostile : refused_small) expect_refused(hostile, memory_factor * 16 * mib);

    // Linear: ten times the elements cost about ten times the work, where
    // a parse that starts again on every read costs a hundred times.
    long long largest = (sanitized ? limits.most_elements / 10 : limits.most_elements) - 1;
    // The 1 s allows for a clock that counts a thread's time in ticks of
    // 15.6 ms (Windows), which can make the tenth's cost 0: the largest takes
    // some 0.13 s when linear, and some 25 s when it is parsed again on
    // every read.
    std::uint64_t tenth_used = 0, largest_used = 0;
    if (cpu_for_array(largest / 10, tenth_used) && cpu_for_array(largest, largest_used) &&
        largest_used > 30 * tenth_used + 1000000)
        fail("a large array", "ten times the elements cost " + std::to_string(largest_used / (tenth_used + 1)) +
                                  " times the CPU");

    // Strings each within the bound, as many as an array may hold, are
    // refused once all that is kept passes its bound.
    Hostile flood = {"strings within bounds past the total bound", "*" + std::to_string(limits.most_elements) + "\r\n",
                     0, "$" + longest_bulk + "\r\n" + std::string(static_cast<std::size_t>(limits.longest_bulk), 'y') + "\r\n",
                     limits.most_elements, broke, false, 1, true};
    expect_refused(flood, memory_factor * 2 * limits.most_kept);
    // So are the replies to commands sent at once, each within the bounds.
    std::size_t pipelined = limits.most_kept / static_cast<std::size_t>(limits.longest_bulk) + 4;
    Hostile replies = {"replies within bounds past the total bound", "", 0, flood.part, static_cast<long long>(pipelined),
                       broke, false, pipelined, true};
    expect_refused(replies, memory_factor * 2 * limits.most_kept);
    return failures == 0 ? 0 : 1;
}
