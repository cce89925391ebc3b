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
