// The child role and the parent's side of its protocol. A request is one
// line of space-separated fields; strings travel hex-encoded (behind an 'x',
// so an empty string is still a field) so that any byte can pass.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "host.h"
#include "exchange.h"
#include "name.h"
#include "turns.h"

std::string to_field(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string field = "x";
    for (unsigned char byte : bytes) {
        field += digits[byte >> 4];
        field += digits[byte & 15];
    }
    return field;
}

std::string from_field(const std::string& field) {
    std::string bytes;
    for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

namespace {

// Writes, reads and gives up the same few names over and over, as other
// processes do the same. A region this process holds must never vanish under
// it: returns how many times one did (or any call failed outright).
int race(int seed, int cycles, const std::vector<std::string>& names) {
    int lost = 0;
    char buffer[64];
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::string& mine = names[(seed + cycle) % names.size()];
        const std::string& other = names[(seed + cycle + 1) % names.size()];
        std::string text = "race " + std::to_string(seed);
        if (library().write(text.c_str(), mine.c_str(), 4096, 0) != 0) ++lost;
        if (library().read(buffer, mine.c_str(), 0, 0) != 0 || std::string(buffer).rfind("race ", 0) != 0) ++lost;
        // A read of a name this process may not hold finds nothing, a region
        // created but not yet written (the empty text), or a whole text.
        buffer[0] = '\0';
        int result = library().read(buffer, other.c_str(), 0, 0);
        std::string seen = buffer;
        if (result != -1 && (result != 0 || !(seen.empty() || seen.rfind("race ", 0) == 0))) ++lost;
        if (cycle % 3 == seed % 3) library().decon(0, 0, 0, 0);
    }
    library().decon(0, 0, 0, 0);
    return lost;
}

using Clock = std::chrono::steady_clock;

// The texts that churn writes: `length` copies of one letter. Any other text
// of the region is a mix of two of them.
bool is_churned_text(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != text[0]) return false;
    }
    return text[length] == '\0' && text[0] >= 'A' && text[0] <= 'D';
}

// Rewrites `name` as fast as it can for `ms` milliseconds, each text a
// different letter from the last. Returns "WRITES FAILURES".
std::string churn(const std::string& name, std::size_t length, int first_letter, int ms) {
    std::string texts[2] = {std::string(length, static_cast<char>('A' + first_letter)),
                            std::string(length, static_cast<char>('B' + first_letter))};
    long writes = 0, failures = 0;
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end; ++writes) {
        failures += library().write(texts[writes % 2].c_str(), name.c_str(), static_cast<int>(length + 1), 0) != 0;
    }
    return std::to_string(writes) + " " + std::to_string(failures);
}

// Reads `name` as fast as it can for `ms` milliseconds. Returns
// "READS MIXES FAILURES": a mix is a successful read of anything but a
// whole churned text.
std::string watch(const std::string& name, std::size_t length, int ms) {
    std::vector<char> buffer(length + 1 + 64);
    long reads = 0, mixes = 0, failures = 0;
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end; ++reads) {
        if (library().read(buffer.data(), name.c_str(), 0, 0) != 0) {
            ++failures;
        } else if (!is_churned_text(buffer.data(), length)) {
            ++mixes;
        }
    }
    return std::to_string(reads) + " " + std::to_string(mixes) + " " + std::to_string(failures);
}

// Joins the region `name` and stops in the middle of a write, as a writer
// that is stopped or killed there leaves it: the turn taken, and the first
// bytes of a new text, without its zero, over the old one. The turn is kept
// until this process ends.
std::string stall(const std::string& name) {
    kestrum::Name key = kestrum::name_of(name.c_str(), name.size());
    kestrum::platform::RegionHandle region = kestrum::platform::create_or_open_region(key, 1);
    kestrum::Turn* turn =
        region == kestrum::platform::no_region ? nullptr : kestrum::turn_for(kestrum::platform::turn_key(key, region));
    kestrum::platform::RegionBytes bytes;
    kestrum::Patience patience;
    if (turn == nullptr || region == kestrum::platform::no_region ||
        !kestrum::platform::open_for_writing(region, bytes) || !kestrum::take_turn(*turn, patience)) {
        return "cannot stall";
    }
    kestrum::begin_change(*turn);
    const char part[] = "half-written";
    return kestrum::platform::store_text(bytes, part, sizeof part - 1) ? "stalled" : "cannot stall";
}

std::string answer(const std::string& request) {
    std::istringstream fields(request);
    std::string verb;
    fields >> verb;
    if (verb == "write") {
        std::string name, text;
        int size = 0;
        fields >> name >> size >> text;
        return std::to_string(library().write(from_field(text).c_str(), from_field(name).c_str(), size, 0));
    }
    if (verb == "read") {
        std::string name;
        fields >> name;
        // Large enough for any text the tests write.
        static std::vector<char> buffer(1 << 20);
        buffer[0] = '\0';
        int result = library().read(buffer.data(), from_field(name).c_str(), 0, 0);
        return std::to_string(result) + " " + to_field(buffer.data());
    }
    if (verb == "decon") return std::to_string(library().decon(0, 0, 0, 0));
    if (verb == "timed") {
        // Answers the rest as a request of its own, followed by how long
        // that took this process.
        std::string request;
        std::getline(fields >> std::ws, request);
        OwnTime took;
        std::string reply = answer(request);
        return reply + " " + std::to_string(took.ms());
    }
    if (verb == "race") {
        int seed = 0, cycles = 0;
        std::vector<std::string> names;
        fields >> seed >> cycles;
        for (std::string name; fields >> name;) names.push_back(from_field(name));
        return std::to_string(race(seed, cycles, names));
    }
    if (verb == "churn" || verb == "watch") {
        std::string name;
        std::size_t length = 0;
        int letter = 0, ms = 0;
        fields >> name >> length >> letter >> ms;
        return verb == "churn" ? churn(from_field(name), length, letter, ms) : watch(from_field(name), length, ms);
    }
    if (verb == "spin") {
        // Keeps a processor busy, as any program that computes would.
        int ms = 0;
        fields >> ms;
        for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
        }
        return "done";
    }
    if (verb == "stall") {
        std::string name;
        fields >> name;
        return stall(from_field(name));
    }
    std::vector<std::string> rest;
    for (std::string field; fields >> field;) rest.push_back(field);
    std::string reply;
    if (answer_platform_request(verb, rest, reply)) return reply;
    if (verb == "unload") {
        unload_library();
        return "unloaded";
    }
    return "unknown request";
}

}  // namespace

int run_child() {
    std::string request;
    while (std::getline(std::cin, request)) {
        if (!request.empty() && request.back() == '\r') request.pop_back();
        if (request == "exit") return 0;
        std::cout << answer(request) << std::endl;
    }
    return 0;
}

std::string Child::ask(const std::string& request) {
    send(request + "\n");
    std::string reply;
    if (!receive_line(reply)) throw std::runtime_error("child ended before answering: " + request);
    return reply;
}

int Child::write(const std::string& name, const std::string& text, int size) {
    return std::stoi(ask("write " + to_field(name) + " " + std::to_string(size) + " " + to_field(text)));
}

Child::TimedResult Child::timed_write(const std::string& name, const std::string& text, int size) {
    std::istringstream reply(ask("timed write " + to_field(name) + " " + std::to_string(size) + " " + to_field(text)));
    TimedResult timed{-9, -1};
    reply >> timed.result >> timed.own_ms;
    return timed;
}

Child::ReadResult Child::read(const std::string& name) {
    std::istringstream reply(ask("read " + to_field(name)));
    ReadResult result{};
    std::string text;
    reply >> result.result >> text;
    result.text = from_field(text);
    return result;
}

int Child::decon() { return std::stoi(ask("decon")); }

void Child::begin_race(int seed, int cycles, const std::vector<std::string>& names) {
    std::string request = "race " + std::to_string(seed) + " " + std::to_string(cycles);
    for (const std::string& name : names) request += " " + to_field(name);
    send(request + "\n");
}

int Child::end_race() { return std::stoi(finish()); }

void Child::begin(const std::string& request) { send(request + "\n"); }

std::string Child::ask_platform(const std::string& verb, const std::string& argument) {
    return ask(verb + " " + to_field(argument));
}

void Child::begin_churn(const std::string& name, std::size_t length, int first_letter, int ms) {
    send("churn " + to_field(name) + " " + std::to_string(length) + " " + std::to_string(first_letter) + " " +
         std::to_string(ms) + "\n");
}

void Child::begin_watch(const std::string& name, std::size_t length, int ms) {
    send("watch " + to_field(name) + " " + std::to_string(length) + " 0 " + std::to_string(ms) + "\n");
}

std::vector<long> Child::finish_counts() {
    std::istringstream reply(finish());
    std::vector<long> counts;
    for (long count; reply >> count;) counts.push_back(count);
    return counts;
}

bool Child::stall(const std::string& name) { return ask("stall " + to_field(name)) == "stalled"; }

std::string Child::finish() {
    std::string reply;
    if (!receive_line(reply)) throw std::runtime_error("child ended before it finished");
    return reply;
}

void Child::unload_library() {
    if (ask("unload") != "unloaded") throw std::runtime_error("child could not unload the library");
}

void Child::exit_without_decon() {
    send("exit\n");
    wait_until_gone();
}

bool Child::receive_line(std::string& line) {
    for (;;) {
        std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (!receive_more()) return false;
    }
}

std::string unique_name(const std::string& tag) {
    static int counter = 0;
    return "kestrum-test-" + std::to_string(current_process_id()) + "-" + std::to_string(++counter) + "-" + tag;
}
