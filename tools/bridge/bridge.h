// kestrum bridge: shares the names under chosen prefixes with the bridges of
// other machines through one Redis server. See docs/bridge.md.
#ifndef KESTRUM_TOOLS_BRIDGE_BRIDGE_H
#define KESTRUM_TOOLS_BRIDGE_BRIDGE_H

#include <cstddef>
#include <string>
#include <vector>

// The defaults and bounds that `kestrum bridge --help` states
// (cli/help/bridge.txt); tools/CMakeLists.txt checks that it states these.
inline constexpr int default_port = 6379;
inline constexpr char default_name_space[] = "kestrum";
inline constexpr unsigned default_lease_seconds = 3;
inline constexpr unsigned longest_lease_seconds = 3600;
// A region that the bridge makes holds at most this: the limit of a text
// that crosses. Longer local texts stay on their machine.
inline constexpr std::size_t longest_text = 65535;
inline constexpr std::size_t largest_region = longest_text + 1;
// The most regions that the bridge ever holds, whatever the server says, so
// that a hostile server cannot fill the machine's memory with regions: each
// takes up to largest_region bytes, and natively a descriptor.
inline constexpr std::size_t default_most_held = 255;
inline constexpr std::size_t largest_most_held = 100000;

// The options as given on the command line; null where one was not given.
struct BridgeOptions {
    const char* server = nullptr;
    std::vector<const char*> shares;
    const char* user = nullptr;
    const char* password_file = nullptr;
    const char* name_space = nullptr;
    const char* machine = nullptr;
    const char* lease = nullptr;
    const char* most_held = nullptr;
};

struct BridgeSettings {
    std::string host;
    int port = default_port;
    std::vector<std::string> prefixes;
    std::string user;
    std::string password;  // never shown or logged
    bool logs_in = false;
    std::string name_space = default_name_space;
    std::string machine;
    unsigned lease_ms = default_lease_seconds * 1000;
    std::size_t most_held = default_most_held;
};

// Checks the options and reads the password file; false with `fault` set,
// for the user, when they cannot be used.
bool settings_of(const BridgeOptions& options, BridgeSettings& settings, std::string& fault);

// Runs the bridge until it is interrupted: 0 then, 1 when the server refuses
// the login or the network cannot be used.
int run_bridge(const BridgeSettings& settings);

#endif
