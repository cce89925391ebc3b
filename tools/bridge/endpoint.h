// A server's address: as the user gives it (--sentinel, --cluster), or as a
// server names another (a Sentinel's master, a cluster's slot map and its
// redirects). What a server names is outside input, so it is checked
// before the bridge connects there.
#ifndef KESTRUM_TOOLS_BRIDGE_ENDPOINT_H
#define KESTRUM_TOOLS_BRIDGE_ENDPOINT_H

#include <cstddef>
#include <string>

struct Endpoint {
    std::string host;
    int port = 0;
    bool operator==(const Endpoint& other) const { return host == other.host && port == other.port; }
    std::string named() const { return host + ":" + std::to_string(port); }
};

// A host name or address, at most this long, with no space or control byte.
inline constexpr std::size_t longest_host = 255;
bool is_host(const std::string& host);
// A port in decimal, from 1 to 65535.
bool port_of(const std::string& text, int& port);
// A host and a port given apart (as a server names them), checked.
bool endpoint_from(const std::string& host, const std::string& port, Endpoint& endpoint);
// "HOST:PORT", HOST maybe a bracketed IPv6 address.
bool endpoint_of(const std::string& text, Endpoint& endpoint);

#endif
