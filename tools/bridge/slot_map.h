// A Redis Cluster's slot map as the bridge learns it (CLUSTER SLOTS), and
// the redirects (MOVED, ASK) by which a node says that another one serves a
// slot. Everything here comes from the servers, so it is checked before use:
// a node's address is a host of 1 to 255 bytes with no space or control
// byte and a port from 1 to 65535; a map names at most most_nodes masters
// and gives every one of the slot_count slots to exactly one of them.
#ifndef KESTRUM_TOOLS_BRIDGE_SLOT_MAP_H
#define KESTRUM_TOOLS_BRIDGE_SLOT_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/endpoint.h"
#include "redis/key_slot.h"
#include "redis/resp_reader.h"

inline constexpr std::size_t most_nodes = 1000;


struct SlotMap {
    std::vector<Endpoint> masters;
    std::vector<std::uint16_t> owner;  // slot_count entries: an index into masters
};

// The map from a reply to CLUSTER SLOTS, asked of the node at `asked` (a
// node named with an empty host is that one). False with `fault` set when
// the reply is no map that may be used.
bool slot_map_of(const Reply& reply, const Endpoint& asked, SlotMap& map, std::string& fault);

// A redirect: the error "MOVED SLOT HOST:PORT" or "ASK SLOT HOST:PORT".
struct Redirect {
    bool ask = false;
    int slot = 0;
    Endpoint to;
};
// False when `error` is no redirect, or names no slot or node that may be used.
bool redirect_of(const std::string& error, Redirect& redirect);

#endif
