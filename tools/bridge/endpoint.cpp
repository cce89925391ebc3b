/*
 * Address text is split at its port, and both parts must pass the same checks before an Endpoint
 * is filled.
 */
#include "bridge/endpoint.h"

#include <algorithm>

#include "common/digits.h"

bool is_host(const std::string& host) {
    return !host.empty() && host.size() <= longest_host && std::all_of(host.begin(), host.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below the space and be
        // refused.
        auto byte = static_cast<unsigned char>(c);
        return byte > ' ' && byte != 0x7f;
    });
}

bool port_of(const std::string& text, int& port) {
    unsigned long long number = 0;
    // The length test also refuses a zero-padded 000080.
    if (text.size() > 5 || !decimal_of(text, 65535, number) || number == 0) return false;
    port = static_cast<int>(number);
    return true;
}

bool endpoint_from(const std::string& host, const std::string& port, Endpoint& endpoint) {
    Endpoint read;
    if (!is_host(host) || !port_of(port, read.port)) return false;
    read.host = host;
    // Assigned only after both checks, so a failure leaves the caller's endpoint unchanged.
    endpoint = read;
    return true;
}

bool endpoint_of(const std::string& text, Endpoint& endpoint) {
    // The last colon, so an unbracketed ::1:6379 still gives ::1 and 6379.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return endpoint_from(host, text.substr(colon + 1), endpoint);
}
