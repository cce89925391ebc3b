// kestrum bridge: shares the names under chosen prefixes with the bridges of
// other machines through one Redis server. See docs/bridge.md.
#ifndef KESTRUM_TOOLS_BRIDGE_H
#define KESTRUM_TOOLS_BRIDGE_H

#include <string>
#include <vector>

// The options as given on the command line; null where one was not given.
struct BridgeOptions {
    const char* server = nullptr;
    std::vector<const char*> shares;
    const char* user = nullptr;
    const char* password_file = nullptr;
    const char* name_space = nullptr;
    const char* machine = nullptr;
    const char* lease = nullptr;
};

struct BridgeSettings {
    std::string host;
    int port = 6379;
    std::vector<std::string> prefixes;
    std::string user;
    std::string password;  // never shown or logged
    bool logs_in = false;
    std::string name_space = "kestrum";
    std::string machine;
    unsigned lease_ms = 3000;
};

// Checks the options and reads the password file; false with `fault` set,
// for the user, when they cannot be used.
bool settings_of(const BridgeOptions& options, BridgeSettings& settings, std::string& fault);

// Runs the bridge until it is interrupted: 0 then, 1 when the server refuses
// the login or the network cannot be used.
int run_bridge(const BridgeSettings& settings);

#endif
