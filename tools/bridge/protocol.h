// The bridge's protocol on the server, written once: its keys, its scripts,
// its messages and the checks of what the server sends back. docs/bridge.md
// ("On the server") describes the same layout for the reader.
//
// On the server, for a name whose bytes in hex are H (the braces keep both
// keys of a name in one hash slot of a Redis Cluster):
//   NS:{H}:text     hash: v (version, counted up by the server), t (text),
//                   c (capacity of the region), m (machine of the last write),
//                   w:MACHINE (the fence of the last store taken from each
//                   machine: see the store script in protocol.cpp)
//   NS:{H}:holders  sorted set: each machine that holds the name, scored by
//                   the server's time at which its lease ends
//   NS:changes      channel: "H MACHINE V C TEXT" after every write of a
//                   name, "H MACHINE" after a machine let it go
//   NS:machine:ID   string: the token of the bridge that uses machine id ID,
//                   ending with its lease unless renewed
// Every change is one Lua script, so the server orders all writes of a name
// and the last one wins everywhere. A machine's lease is renewed while a
// process of its own, not the bridge, holds the region; both keys expire
// with the last lease, so nothing outlives its holders by more than a lease.
// Every script declares all three keys it touches. In a Redis Cluster
// NS:names would live in another slot than the name's keys, so the scripts
// there are given the name's two keys alone and keep no set of names; a
// bridge scans each master for the text keys instead, and the changes go
// to a sharded channel per slot:
//   NS:{TAG}:changes  sharded channel (SPUBLISH) in the slot of the names
//                     whose changes it carries, TAG the shortest tag of
//                     letters and digits that hashes to that slot
#ifndef KESTRUM_TOOLS_BRIDGE_PROTOCOL_H
#define KESTRUM_TOOLS_BRIDGE_PROTOCOL_H

#include <cstddef>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "platform/region.h"
#include "redis/redis_link.h"

inline constexpr std::size_t longest_name = kestrum::platform::max_name_length;
// The longest namespace and machine id.
inline constexpr std::size_t longest_word = 64;

// The keys of `name` and the channel of changes, in namespace `name_space`.
std::string text_key(const std::string& name_space, const std::string& name);
std::string holders_key(const std::string& name_space, const std::string& name);
std::string changes_channel(const std::string& name_space);
// The key of the claim on machine id `machine`.
std::string machine_key(const std::string& name_space, const std::string& machine);
// The set of the names of `name_space`, and the name whose member `member`
// is, when it is one.
std::string names_key(const std::string& name_space);
bool name_of_member(const std::string& member, std::string& name);
// On a Redis Cluster: the channel of changes of each slot (slot_count of
// them, made once at start-up), the pattern of the text keys that a resync
// scans for, and the name whose text key `key` is, when it is one.
std::vector<std::string> slot_channels(const std::string& name_space);
std::string text_key_pattern(const std::string& name_space);
bool name_of_text_key(const std::string& name_space, const std::string& key, std::string& name);

// The scripts, each loaded once a connection; their arguments are said
// with their bodies in protocol.cpp.
enum class Script { store, hold, release, fetch, claim, unclaim };
inline constexpr int script_count = 6;
std::string script_body(Script which);
// Whether `digest` is what SCRIPT LOAD answers: 40 lower-case hex digits.
bool is_script_digest(const std::string& digest);

// "H MACHINE": a release's message, and the head of a store's, to which
// the store script adds " V C TEXT".
std::string message_head(const std::string& name, const std::string& machine);

// The text of one shared name as the server gave it, checked.
struct Remote {
    bool held = false;            // by some machine
    bool held_elsewhere = false;  // by some machine but this one
    unsigned long long version = 0;
    std::string text;
    std::size_t capacity = 0;
    std::string machine;
};

// A fetch reply, checked for everything a hostile server could put in it.
// False when it is not one our script could have made.
bool remote_of(const Reply& reply, Remote& remote);

// One message from the channel of changes, checked: a write, with the text,
// or a machine that let go.
struct Change {
    std::string name;
    std::string machine;
    bool let_go = false;
    Remote written;  // for a write: version 0 when it is not one a bridge sends
};
// False when `message` is no change that a bridge could have published.
bool change_of(const Reply& message, Change& change);

// A new token for a bridge's claim on its machine id: 32 random hex digits,
// so that no two bridges share one.
std::string claim_token();

// A claim reply, checked: whether the machine id is this bridge's now, and
// otherwise how long the claim that holds it has left (-1: it never ends).
// False when it is not one our script could have made.
struct MachineClaim {
    bool ours = false;
    long long left_ms = 0;
};
bool claim_of(const Reply& reply, MachineClaim& claim);

// The fence that a connection's stores carry, from the server's answer to
// TIME when it was made: its time in microseconds. False when the answer is
// not a time.
bool fence_of(const Reply& time, std::string& fence);

// A decimal count of at most 16 digits, as the scripts write versions (below
// 2^53, microseconds of the server's clock).
bool count_of(const std::string& text, unsigned long long& count);

#endif
