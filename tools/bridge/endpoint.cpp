#include "bridge/endpoint.h"

#include <algorithm>

#include "common/digits.h"

bool is_host(const std::string& host) {
    return !host.empty() && host.size() <= longest_host && std::all_of(host.begin(), host.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte > ' ' && byte != 0x7f;
    });
}

bool port_of(const std::string& text, int& port) {
    unsigned long long number = 0;
    if (text.size() > 5 || !decimal_of(text, 65535, number) || number == 0) return false;
    port = static_cast<int>(number);
    return true;
}

bool endpoint_of(const std::string& text, Endpoint& endpoint) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    Endpoint read;
    read.host = text.substr(0, colon);
    if (read.host.size() > 2 && read.host.front() == '[' && read.host.back() == ']')
        read.host = read.host.substr(1, read.host.size() - 2);
    if (!is_host(read.host) || !port_of(text.substr(colon + 1), read.port)) return false;
    endpoint = read;
    return true;
}
