// A host for the bridge's tests: changes many names, KEEP at a time, and
// holds the last of them until its standard input ends; or reads many.
//   bridge_churn PREFIX COUNT KEEP TAG
// writes PREFIX0 .. PREFIX<COUNT-1>, KEEP names at a time, three times over
// ("TAG-1" .. "TAG-3"), and lets each batch go before the next; then writes
// "TAG-final" into the last batch, says "ready" and holds it until standard
// input ends. A batch at a time keeps the regions of the machine, and so
// the cost of listing them, within bounds.
//   bridge_churn read COUNT PREFIX...
// prints "NAME TEXT" for each of PREFIX0 .. PREFIX<COUNT-1> of every PREFIX
// that reads, in that order: the state of those names on this machine, in
// one process (a Windows process takes long to start under Wine) and
// without a listing.
//   bridge_churn poll COUNT PREFIX
// reads PREFIX0 .. PREFIX<COUNT-1> over and over, as fast as it can, until
// it is stopped; it says "polling" after its first round.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrum.h"

namespace {

bool write_batch(const std::string& prefix, int first, int last, const std::string& text) {
    for (int i = first; i < last; ++i) {
        if (mmfwrite(text.c_str(), (prefix + std::to_string(i)).c_str(), 64, 0) != 0) {
            std::fprintf(stderr, "bridge_churn: cannot write %s%d\n", prefix.c_str(), i);
            return false;
        }
    }
    return true;
}

int read_names(int count, int prefixes, char** prefix) {
    static char text[65536];
    for (int p = 0; p < prefixes; ++p) {
        for (int i = 0; i < count; ++i) {
            std::string name = prefix[p] + std::to_string(i);
            if (mmfread(text, name.c_str(), 0, 0) == 0) std::printf("%s %s\n", name.c_str(), text);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

[[noreturn]] void poll_names(int count, const std::string& prefix) {
    static char text[65536];
    for (bool said = false;; said = true) {
        for (int i = 0; i < count; ++i) mmfread(text, (prefix + std::to_string(i)).c_str(), 0, 0);
        if (!said) {
            std::printf("polling\n");
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "read") return read_names(std::atoi(argv[2]), argc - 3, argv + 3);
    if (argc == 4 && std::string(argv[1]) == "poll") poll_names(std::atoi(argv[2]), argv[3]);
    if (argc != 5) {
        std::fprintf(stderr, "usage: bridge_churn PREFIX COUNT KEEP TAG\n");
        return 2;
    }
    std::string prefix = argv[1], tag = argv[4];
    int count = std::atoi(argv[2]), keep = std::atoi(argv[3]);
    if (count <= 0 || keep <= 0 || keep > count || keep > 256) {
        std::fprintf(stderr, "bridge_churn: COUNT and KEEP must be counts, KEEP at most COUNT and 256\n");
        return 2;
    }
    int last_batch = count - keep;
    for (int first = 0; first < count; first += keep) {
        int last = first + keep < count ? first + keep : count;
        if (first > last_batch) first = last_batch, last = count;
        for (int round = 1; round <= 3; ++round) {
            if (!write_batch(prefix, first, last, tag + "-" + std::to_string(round))) return 1;
        }
        if (last == count) break;
        mmfdecon(0, 0, 0, 0);
    }
    if (!write_batch(prefix, last_batch, count, tag + "-final")) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    mmfdecon(0, 0, 0, 0);
    return 0;
}
