/*
 * Turns what cluster nodes say into checked values: a CLUSTER SLOTS reply becomes a table from
 * slot to master, and a MOVED or ASK error becomes a slot and an address. Neither parser keeps
 * state between calls, and both return false at the first thing that does not hold. Their results
 * may be half written by then, so they count only after true. Redirects are just read here; acting
 * on them is left to the caller.
 */
#include "bridge/slot_map.h"

#include <algorithm>

#include "common/digits.h"

namespace {

bool port_in(long long number, int& port) {
    // Checked while still a long long: narrowed first, 4294967297 would turn into port 1.
    if (number < 1 || number > 65535) return false;
    port = static_cast<int>(number);
    return true;
}

// A master, or a slot range's bound, as CLUSTER SLOTS gives them.
bool slot_of(const Reply& reply, int& slot) {
    // An accepted slot can be used as an index into the vectors of slot_count entries.
    if (reply.kind != Reply::Kind::integer || reply.integer < 0 || reply.integer >= slot_count) return false;
    slot = static_cast<int>(reply.integer);
    return true;
}

}  // namespace

// Each element: {first slot, last slot, {host, port, id, ...} of the master,
// then its replicas}. Replicas are not used.
bool slot_map_of(const Reply& reply, const Endpoint& asked, SlotMap& map, std::string& fault) {
    // The old map is gone from here on, even if the reply is then refused. A caller that wants to
    // keep its map on failure must pass another one.
    map.masters.clear();
    map.owner.assign(slot_count, 0);
    std::vector<bool> given(slot_count, false);
    int covered = 0;
    if (reply.kind != Reply::Kind::array) {
        fault = reply.kind == Reply::Kind::error ? "the cluster gave no slot map: " + reply.text.substr(0, 200)
                                                 : "the cluster's slot map is not an array";
        return false;
    }
    for (const Reply& range : reply.elements) {
        int first = 0, last = 0;
        // The order matters: the size is known to be at least 3 before elements 0 to 2 are
        // touched.
        if (range.kind != Reply::Kind::array || range.elements.size() < 3 || !slot_of(range.elements[0], first) ||
            !slot_of(range.elements[1], last) || first > last) {
            fault = "the cluster's slot map has a range of no known shape";
            return false;
        }
        const Reply& node = range.elements[2];
        Endpoint address;
        if (node.kind != Reply::Kind::array || node.elements.size() < 2 || !node.elements[0].is_string() ||
            node.elements[1].kind != Reply::Kind::integer || !port_in(node.elements[1].integer, address.port)) {
            fault = "the cluster's slot map names a node of no known shape";
            return false;
        }
        address.host = node.elements[0].text.empty() ? asked.host : node.elements[0].text;
        if (!is_host(address.host)) {
            fault = "the cluster's slot map names a host that is not one";
            return false;
        }
        // A master that serves several ranges is listed once, found again by its address.
        auto found = std::find(map.masters.begin(), map.masters.end(), address);
        if (found == map.masters.end()) {
            if (map.masters.size() == most_nodes) {
                fault = "the cluster's slot map names more than " + std::to_string(most_nodes) + " masters";
                return false;
            }
            found = map.masters.insert(map.masters.end(), address);
        }
        // Taken after the insert, whose returned iterator is valid even if the vector moved.
        // most_nodes keeps the index within 16 bits.
        auto index = static_cast<std::uint16_t>(found - map.masters.begin());
        for (int slot = first; slot <= last; ++slot) {
            // Kept apart from owner, where 0 is both the filler and the index of the first master.
            if (given[static_cast<std::size_t>(slot)]) {
                fault = "the cluster's slot map gives slot " + std::to_string(slot) + " twice";
                return false;
            }
            given[static_cast<std::size_t>(slot)] = true;
            map.owner[static_cast<std::size_t>(slot)] = index;
            ++covered;
        }
    }
    // No slot is counted twice, so only a full map reaches slot_count. Ranges 0-5460 and
    // 5462-16383 add up to 5461 + 10922 = 16383, one short.
    if (covered != slot_count) {
        fault = "the cluster's slot map covers " + std::to_string(covered) + " of the " + std::to_string(slot_count) +
                " slots";
        return false;
    }
    return true;
}

bool redirect_of(const std::string& error, Redirect& redirect) {
    std::size_t space = error.find(' ');
    if (space == std::string::npos) return false;
    std::string kind = error.substr(0, space);
    if (kind != "MOVED" && kind != "ASK") return false;
    std::size_t second = error.find(' ', space + 1);
    if (second == std::string::npos) return false;
    unsigned long long slot = 0;
    std::string number = error.substr(space + 1, second - space - 1);
    // No slot needs more than five digits, the highest being 16383.
    if (number.size() > 5 || !decimal_of(number, slot_count - 1, slot)) return false;
    redirect.ask = kind == "ASK";
    redirect.slot = static_cast<int>(slot);
    return endpoint_of(error.substr(second + 1), redirect.to);
}
