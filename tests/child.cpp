// The child role and the parent's side of its protocol. A request is one
// line of space-separated fields; strings travel hex-encoded (behind an 'x',
// so an empty string is still a field) so that any byte can pass.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "host.h"

namespace {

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
    if (verb == "race") {
        int seed = 0, cycles = 0;
        std::vector<std::string> names;
        fields >> seed >> cycles;
        for (std::string name; fields >> name;) names.push_back(from_field(name));
        return std::to_string(race(seed, cycles, names));
    }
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

int Child::end_race() {
    std::string reply;
    if (!receive_line(reply)) throw std::runtime_error("child ended during the race");
    return std::stoi(reply);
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
