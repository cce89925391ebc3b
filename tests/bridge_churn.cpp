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
//   bridge_churn cross-answer NAME ROUNDS   (on one machine)
//   bridge_churn cross-send NAME ROUNDS     (on the other)
// make an incoming text and a local write cross, ROUNDS times. The sender
// writes "b I" into NAME.3, then into 40 names NAME.2.K, then into NAME.1,
// and waits until NAME.3 reads "a I"; the answerer, which holds NAME.3
// from the start ("a 0"), waits until NAME.1 reads "b I" and at once writes
// "a I" into NAME.3. NAME.3 is written first, so its bridge sends it no
// later than NAME.1, and the server orders the answer after it. A bridge
// applies the texts of a burst in the order of their names, so the answer
// is written while the bridge there is still storing the sender's burst,
// before its "b I" of NAME.3. The sender says
// "lost I" for each round whose answer did not come back within 5 s, then
// "sent ROUNDS"; the answerer says "holding", then "answered ROUNDS". Both
// hold their names until standard input ends.
//   bridge_churn update PREFIX COUNT TAG STOPFILE
// writes "TAG-R" into PREFIX0 .. PREFIX<COUNT-1>, R = 1, 2, ..., a round
// every 50 ms, saying "ready" after the first; once the file STOPFILE
// exists it says "last TAG-R" and holds them until standard input ends.
//   bridge_churn presence COUNT STOPFILE PREFIX...
// reads PREFIX0 .. PREFIX<COUNT-1> of every PREFIX every 5 ms until the
// file STOPFILE exists, then says "longest MS NAME": the longest time in
// milliseconds that a name did not read (a name gone at the end counts until
// then), 0 and "-" when none was ever gone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

bool reads(const std::string& name, const std::string& text) {
    static char read[65536];
    return mmfread(read, name.c_str(), 0, 0) == 0 && text == read;
}

// Waits for `name` to read `text`, looking without pause when `at_once`.
bool wait_for(const std::string& name, const std::string& text, std::chrono::seconds limit, bool at_once) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!reads(name, text)) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (at_once) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

bool write(const std::string& name, const std::string& text) {
    if (mmfwrite(text.c_str(), name.c_str(), 64, 0) == 0) return true;
    std::fprintf(stderr, "bridge_churn: cannot write %s\n", name.c_str());
    return false;
}

void hold_until_input_ends() {
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    mmfdecon(0, 0, 0, 0);
}

int cross(bool answer, const std::string& name, int rounds) {
    const std::string trigger = name + ".1", target = name + ".3";
    if (answer) {
        if (!write(target, "a 0")) return 1;
        std::printf("holding\n");
        std::fflush(stdout);
        for (int i = 1; i <= rounds; ++i) {
            std::string round = std::to_string(i);
            if (!wait_for(trigger, "b " + round, std::chrono::seconds(30), true)) {
                std::fprintf(stderr, "bridge_churn: round %d never came\n", i);
                return 1;
            }
            if (!write(target, "a " + round)) return 1;
        }
        std::printf("answered %d\n", rounds);
    } else {
        if (!wait_for(target, "a 0", std::chrono::seconds(30), false)) {
            std::fprintf(stderr, "bridge_churn: %s never came\n", target.c_str());
            return 1;
        }
        for (int i = 1; i <= rounds; ++i) {
            std::string text = "b " + std::to_string(i);
            if (!write(target, text)) return 1;
            for (int k = 0; k < 40; ++k) {
                if (!write(name + ".2." + std::to_string(k), text)) return 1;
            }
            if (!write(trigger, text)) return 1;
            if (!wait_for(target, "a " + std::to_string(i), std::chrono::seconds(5), false)) std::printf("lost %d\n", i);
        }
        std::printf("sent %d\n", rounds);
    }
    hold_until_input_ends();
    return 0;
}

bool exists(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file != nullptr) std::fclose(file);
    return file != nullptr;
}

int update(const std::string& prefix, int count, const std::string& tag, const char* stop_file) {
    std::string text;
    for (int round = 1;; ++round) {
        text = tag + "-" + std::to_string(round);
        if (!write_batch(prefix, 0, count, text)) return 1;
        if (round == 1) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        if (exists(stop_file)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("last %s\n", text.c_str());
    hold_until_input_ends();
    return 0;
}

int presence(int count, const char* stop_file, int prefixes, char** prefix) {
    using Clock = std::chrono::steady_clock;
    static char text[65536];
    std::vector<std::string> names;
    for (int p = 0; p < prefixes; ++p) {
        for (int i = 0; i < count; ++i) names.push_back(prefix[p] + std::to_string(i));
    }
    std::vector<Clock::time_point> gone_since(names.size());
    std::vector<bool> gone(names.size(), false);
    long long longest = 0;
    std::string longest_name = "-";
    auto note = [&](std::size_t i, Clock::time_point now) {
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - gone_since[i]).count();
        if (ms > longest) longest = ms, longest_name = names[i];
    };
    for (;;) {
        bool stopping = exists(stop_file);
        for (std::size_t i = 0; i < names.size(); ++i) {
            bool reads = mmfread(text, names[i].c_str(), 0, 0) == 0;
            Clock::time_point now = Clock::now();
            if (!reads && !gone[i]) gone_since[i] = now;
            if ((reads || stopping) && gone[i]) note(i, now);
            gone[i] = !reads;
        }
        if (stopping) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("longest %lld %s\n", longest, longest_name.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "read") return read_names(std::atoi(argv[2]), argc - 3, argv + 3);
    if (argc == 4 && std::string(argv[1]) == "poll") poll_names(std::atoi(argv[2]), argv[3]);
    if (argc == 6 && std::string(argv[1]) == "update") return update(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    if (argc >= 5 && std::string(argv[1]) == "presence")
        return presence(std::atoi(argv[2]), argv[3], argc - 4, argv + 4);
    if (argc == 4 && (std::string(argv[1]) == "cross-answer" || std::string(argv[1]) == "cross-send"))
        return cross(std::string(argv[1]) == "cross-answer", argv[2], std::atoi(argv[3]));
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
    hold_until_input_ends();
    return 0;
}
