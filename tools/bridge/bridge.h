// kestrum bridge: shares the names under chosen prefixes with the bridges of
// other machines through one Redis server. See docs/bridge.md.
#ifndef KESTRUM_TOOLS_BRIDGE_BRIDGE_H
#define KESTRUM_TOOLS_BRIDGE_BRIDGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/endpoint.h"
#include "redis/socket.h"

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
// that a hostile server cannot fill the machine's memory with regions:
// --most-held, from 1 to highest_most_held. Each region held costs at most
// largest_region bytes of shared memory and as much again of the bridge's
// own, its copy of the text.
inline constexpr std::size_t default_most_held = 255;
inline constexpr std::size_t highest_most_held = 100000;

// A machine's lease on the names it holds, and the parts of it by which the
// bridge keeps them: a lease is renewed every quarter of it, for three
// quarters each, so that a machine that stops renewing is let go within
// the lease (the others fetch every quarter) and one whose renewals are
// late by half a lease keeps its names; a resync's holders have half of it
// to store their names again before any is dropped, and a reply owed has
// half of it too (connection.cpp); a bridge that had nothing answered for a
// whole one is cut off (Session::cut_off).
struct Lease {
    unsigned ms = default_lease_seconds * 1000;
    std::uint64_t quarter_us() const { return ms * 250ull; }
    std::uint64_t half_us() const { return ms * 500ull; }
    unsigned long long three_quarters_ms() const { return ms * 3ull / 4; }
    std::uint64_t whole_us() const { return ms * 1000ull; }
};

// The options as given on the command line; null where one was not given.
struct BridgeOptions {
    const char* server = nullptr;
    const char* sentinels = nullptr;
    const char* master = nullptr;
    const char* sentinel_user = nullptr;
    const char* sentinel_password_file = nullptr;
    const char* cluster = nullptr;
    std::vector<const char*> shares;
    const char* user = nullptr;
    const char* password_file = nullptr;
    const char* name_space = nullptr;
    const char* machine = nullptr;
    const char* lease = nullptr;
    const char* most_held = nullptr;
    bool tls = false;
    const char* tls_ca_file = nullptr;
    const char* tls_cert_file = nullptr;
    const char* tls_key_file = nullptr;
};

struct BridgeSettings {
    std::string host;
    int port = default_port;
    // With --cluster: the seed nodes, each asked in turn for the slot map.
    bool cluster = false;
    std::vector<Endpoint> seeds;
    std::vector<std::string> prefixes;
    std::string user;
    std::string password;  // never shown or logged
    bool logs_in = false;
    // Loaded from the --tls files at start, so that a file that cannot be
    // used is told at once; null for plain TCP.
    std::shared_ptr<const TlsContext> tls;
    std::string name_space = default_name_space;
    std::string machine;
    Lease lease;
    std::size_t most_held = default_most_held;
    // With --sentinel: the Sentinels that name the server, the master
    // `master` that they watch, and the login of the Sentinels' own.
    std::vector<Endpoint> sentinels;
    std::string master;
    std::string sentinel_user;
    std::string sentinel_password;  // never shown or logged
    bool sentinel_logs_in = false;
};

// Checks the options, reads the password file and loads the TLS files;
// false with `fault` set, for the user, when they cannot be used.
bool settings_of(const BridgeOptions& options, BridgeSettings& settings, std::string& fault);

// Runs the bridge until it is interrupted: 0 then, 1 when the server or
// every Sentinel refuses the login, the network cannot be used, another bridge serves this
// machine's regions, another live bridge uses the machine id, or there is no
// room for the regions it may hold.
int run_bridge(const BridgeSettings& settings);

#endif
