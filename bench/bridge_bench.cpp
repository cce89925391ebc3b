// The bridge's benchmark hosts (scripts/bridge-bench.sh runs them on two
// machines of one host): a writer on one machine, a reader on the other,
// both plain hosts of the library. Both machines read one clock (the host's
// monotonic clock; under Wine the performance counter, which Wine takes
// from it), so a text that carries its writing time tells its own latency.
//   bridge_bench write PREFIX NAMES HZ SECONDS
//       holds PREFIX0 .. PREFIX<NAMES-1> and writes each HZ times a second
//       (HZ 0: as fast as it can) for SECONDS; the last text of each name
//       is "last"; then holds them until standard input ends.
//   bridge_bench read PREFIX NAMES WATCHED SECONDS
//       reads the first WATCHED of the names over and over for SECONDS, or
//       until every one of the NAMES reads "last"; prints the count of new
//       texts seen, the median and 99th percentile of their latency in ms,
//       and the ms from its first new text until every name read "last".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "kestrum.h"

namespace {

// The tools' clock (tools/common/clock.h), which the writing time that a
// text carries is read from on both machines.
long long now_us() { return static_cast<long long>(microseconds_now()); }

int write(const std::string& prefix, int names, int hz, int seconds) {
    long long start = now_us(), end = start + seconds * 1000000ll;
    long long period = hz > 0 ? 1000000ll / hz : 0;
    long long writes = 0;
    for (long long round = 0;; ++round) {
        long long due = start + round * period;
        if (due >= end) break;
        while (now_us() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (int i = 0; i < names; ++i) {
            std::string text = std::to_string(round) + " " + std::to_string(now_us());
            if (mmfwrite(text.c_str(), (prefix + std::to_string(i)).c_str(), 64, 0) != 0) return 1;
            ++writes;
        }
        if (period == 0 && now_us() >= end) break;
    }
    for (int i = 0; i < names; ++i) mmfwrite("last", (prefix + std::to_string(i)).c_str(), 64, 0);
    std::printf("wrote %lld texts in %d s\n", writes, seconds);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    mmfdecon(0, 0, 0, 0);
    return 0;
}

int read(const std::string& prefix, int names, int watched, int seconds) {
    std::vector<std::string> last(static_cast<std::size_t>(names));
    std::vector<double> latencies;
    std::vector<bool> finished(static_cast<std::size_t>(names), false);
    int finished_count = 0;
    long long end = now_us() + seconds * 1000000ll, first_new = 0, all_last = 0;
    char buffer[128];
    while (now_us() < end && finished_count < names) {
        for (int i = 0; i < watched; ++i) {
            if (finished[i]) continue;
            if (mmfread(buffer, (prefix + std::to_string(i)).c_str(), 0, 0) != 0) continue;
            long long seen = now_us();
            if (last[i] == buffer) continue;
            last[i] = buffer;
            if (first_new == 0) first_new = seen;
            if (std::strcmp(buffer, "last") == 0) {
                ++finished_count;
                finished[i] = true;
                if (finished_count == names) all_last = seen;
                continue;
            }
            const char* stamp = std::strchr(buffer, ' ');
            if (stamp != nullptr) latencies.push_back((seen - std::atoll(stamp + 1)) / 1000.0);
        }
        // Once the watched names are done, the others are looked at until
        // they read "last" too.
        if (std::all_of(finished.begin(), finished.begin() + watched, [](bool done) { return done; })) watched = names;
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double fraction) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(fraction * (latencies.size() - 1))];
    };
    std::printf("%zu %.3f %.3f %lld\n", latencies.size(), at(0.5), at(0.99),
                all_last != 0 ? (all_last - first_new) / 1000 : -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "write") == 0)
        return write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc == 6 && std::strcmp(argv[1], "read") == 0)
        return read(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr, "usage: bridge_bench write PREFIX NAMES HZ SECONDS | read PREFIX NAMES WATCHED SECONDS\n");
    return 2;
}
