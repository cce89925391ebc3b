#include "bridge/protocol.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include "common/digits.h"
#include "redis/key_slot.h"

namespace {

const char* const script_prelude = R"lua(
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
-- What another client left under a key of ours in another type is dropped,
-- so that no script of ours fails on it.
local function own(key, kind)
  if redis.call('TYPE', key).ok ~= kind then redis.call('DEL', key) end
end
-- The name's member in the set of the namespace's names (KEYS[3]): the hex
-- between the braces of its keys. On a Redis Cluster the set would live in
-- another slot, so the scripts there are given the name's two keys alone,
-- keep no set, and publish on the sharded channel of the name's slot.
local member = string.match(KEYS[1], '{(%x+)}')
local names = KEYS[3]
local function prepare()
  own(KEYS[1], 'hash')
  own(KEYS[2], 'zset')
  if names then own(names, 'set') end
  local now = now_ms()
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  return now
end
-- Both keys live as long as the last lease; with no lease left, neither,
-- nor the name's member. A member whose keys expired is removed by the next
-- script of that name, such as the fetch that finds nothing.
local function keep()
  local last = redis.call('ZRANGE', KEYS[2], -1, -1, 'WITHSCORES')
  if #last == 0 then
    redis.call('DEL', KEYS[1], KEYS[2])
    if names then redis.call('SREM', names, member) end
    return false
  end
  if names then redis.call('SADD', names, member) end
  redis.call('PEXPIREAT', KEYS[1], last[2])
  redis.call('PEXPIREAT', KEYS[2], last[2])
  return true
end
local function publish(channel, message)
  redis.call(names and 'PUBLISH' or 'SPUBLISH', channel, message)
end
)lua";

// ARGV: machine, text, capacity, lease ms (0 from a machine that only
// passes on a write into a region that it brought in), channel, message
// head, fence. The new version, or 0 when the store is refused as fenced
// off (below): then nothing is changed and nothing published. The message
// carries the text, so that the other bridges need not fetch it; messages
// go out in the order of the versions.
//
// A version is at least the server's time in microseconds, so that versions
// of a name never go back, also once both its keys ended with their last
// lease, or a server came back with data older than what a bridge saw since
// it connected: a bridge takes a text only of a newer version. It is
// written with %d, as Lua would write so large a number with an exponent.
//
// The fence. A version is set when the server runs the store, so it cannot
// tell a store that reached the server late from a fresh one: a store sent
// on a connection that the bridge gave up on (the network was cut) can be
// sent again by the system after the cut heals, and would then undo every
// newer text of that machine. So each store carries its connection's fence,
// the server's time in microseconds when the connection was made (TIME,
// answered before any store of it), and the hash keeps, for each machine,
// the fence of the last store it took from it (w:MACHINE). A store whose
// fence is lower is refused. The argument: one server orders the commands
// of one connection as they were sent, so only stores of different
// connections can overtake one another; a machine's connections follow one
// another, and each is made after the last was given up, so a later one
// has a higher fence as long as the server's clock does not go back (what
// versions rely on already). A store sent again after a lost reply goes on
// a new connection with a higher fence, and one refused by an error is
// sent again on the same one with the same fence: both are taken. Every
// store that was sent and not answered is sent again after the reconnect,
// before anything else of the machine's, so a late one that arrives before
// that is undone by it, and one that arrives after is refused. The fence is
// kept in the text hash, so all keys of a store stay in the name's hash
// slot; it ends with the hash, with the last lease, which a late store can
// outlive only where the machine let go of the name meanwhile: such a store
// brings the name back for at most its own lease.
//
// A write id taken from the bridge's clock when it read the text would order
// stores as well, but a machine's clock starts again at each boot, and the
// hash of a name that other machines hold outlives that: the machine's
// stores would be refused for as long as it had been up before.
const char* const store_script = R"lua(
local now = prepare()
local fence = tonumber(ARGV[7])
local kept = tonumber(redis.call('HGET', KEYS[1], 'w:' .. ARGV[1]))
if kept and kept > fence then return 0 end
if tonumber(ARGV[4]) > 0 then redis.call('ZADD', KEYS[2], now + tonumber(ARGV[4]), ARGV[1]) end
local v = tonumber(redis.call('HGET', KEYS[1], 'v')) or 0
if v < 0 or v >= 2^53 or v ~= math.floor(v) then v = 0 end
local t = redis.call('TIME')
v = string.format('%d', math.max(v + 1, tonumber(t[1]) * 1000000 + tonumber(t[2])))
redis.call('HSET', KEYS[1], 'v', v, 't', ARGV[2], 'c', ARGV[3], 'm', ARGV[1], 'w:' .. ARGV[1], ARGV[7])
keep()
publish(ARGV[5], ARGV[6] .. ' ' .. v .. ' ' .. ARGV[3] .. ' ' .. ARGV[2])
return tonumber(v)
)lua";

// ARGV: machine, lease ms. 1, or 0 when the text is gone (the server lost
// its data) and must be stored again.
const char* const hold_script = R"lua(
local now = prepare()
redis.call('ZADD', KEYS[2], now + tonumber(ARGV[2]), ARGV[1])
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
keep()
return 1
)lua";

// ARGV: machine, channel, message.
const char* const release_script = R"lua(
prepare()
redis.call('ZREM', KEYS[2], ARGV[1])
keep()
publish(ARGV[2], ARGV[3])
return 1
)lua";

// ARGV: machine. {} when nobody holds the name, else {v, t, c, m, how many
// machines but this one hold it}.
const char* const fetch_script = R"lua(
prepare()
local holders = redis.call('ZCARD', KEYS[2])
if not keep() then return {} end
local mine = redis.call('ZSCORE', KEYS[2], ARGV[1]) and 1 or 0
local h = redis.call('HMGET', KEYS[1], 'v', 't', 'c', 'm')
return {h[1] or '', h[2] or '', h[3] or '', h[4] or '', holders - mine}
)lua";

// KEYS: the machine key. ARGV: token, lease ms. Takes the machine id when
// nobody holds it, renews it when this token does. {1} when it is this
// token's, else {0, the ms left of the claim that holds it}.
const char* const claim_script = R"lua(
own(KEYS[1], 'string')
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return {1} end
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return {1}
end
return {0, redis.call('PTTL', KEYS[1])}
)lua";

// KEYS: the machine key. ARGV: token. Ends the claim when it is this
// token's.
const char* const unclaim_script = R"lua(
own(KEYS[1], 'string')
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 1
)lua";

std::string braced_hex(const std::string& name_space, const std::string& name) {
    return name_space + ":{" + hex_of(name) + "}";
}

// The name that `hex` spells, when it spells one: 1 to longest_name bytes,
// no zero.
bool name_from_hex(const std::string& hex, std::string& name) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * longest_name) return false;
    name.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit_value(hex[i]), low = hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        name += static_cast<char>(high * 16 + low);
    }
    return true;
}

// The version, text, capacity and machine of a name, as the server or a
// message gave them, checked for everything a hostile server could put in
// them: `remote.version` stays 0 when they are not what a bridge stores.
void take_text(const std::string& version, const std::string& text, const std::string& capacity,
               const std::string& machine, Remote& remote) {
    unsigned long long count = 0;
    if (!count_of(version, remote.version) || !count_of(capacity, count) || text.empty() || text.size() > longest_text ||
        text.find('\0') != std::string::npos || machine.empty() || machine.size() > longest_word) {
        remote.version = 0;
        return;
    }
    remote.text = text;
    remote.machine = machine;
    remote.capacity = std::clamp<std::size_t>(count, text.size() + 1, largest_region);
}

}  // namespace

std::string text_key(const std::string& name_space, const std::string& name) {
    return braced_hex(name_space, name) + ":text";
}

std::string holders_key(const std::string& name_space, const std::string& name) {
    return braced_hex(name_space, name) + ":holders";
}

std::string changes_channel(const std::string& name_space) { return name_space + ":changes"; }

std::string names_key(const std::string& name_space) { return name_space + ":names"; }

// Tags of one, two, then three letters or digits, in this order, until every
// slot has one: the first one found for a slot is its shortest. The 238,328
// tags of three cover every slot; every bridge finds the same ones.
std::vector<std::string> slot_channels(const std::string& name_space) {
    static const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const int count = sizeof letters - 1;
    std::vector<std::string> tags(slot_count);
    int left = slot_count;
    std::string tag;
    for (std::size_t length = 1; left > 0 && length <= 3; ++length) {
        tag.assign(length, letters[0]);
        std::vector<int> digit(length, 0);
        for (;;) {
            std::string& found = tags[static_cast<std::size_t>(key_slot(tag))];
            if (found.empty()) {
                found = tag;
                --left;
            }
            std::size_t at = length;
            while (at > 0 && ++digit[at - 1] == count) {
                digit[at - 1] = 0;
                tag[at - 1] = letters[0];
                --at;
            }
            if (at == 0) break;
            tag[at - 1] = letters[digit[at - 1]];
        }
    }
    std::vector<std::string> channels(slot_count);
    for (int slot = 0; slot < slot_count; ++slot)
        channels[static_cast<std::size_t>(slot)] = name_space + ":{" + tags[static_cast<std::size_t>(slot)] + "}:changes";
    return channels;
}

std::string text_key_pattern(const std::string& name_space) { return name_space + ":{*}:text"; }

bool name_of_text_key(const std::string& name_space, const std::string& key, std::string& name) {
    const std::string head = name_space + ":{", tail = "}:text";
    if (key.size() <= head.size() + tail.size() || key.compare(0, head.size(), head) != 0 ||
        key.compare(key.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    return name_from_hex(key.substr(head.size(), key.size() - head.size() - tail.size()), name);
}

bool name_of_member(const std::string& member, std::string& name) { return name_from_hex(member, name); }

// A machine id is a plain word, with no brace: no name's key is like it.
std::string machine_key(const std::string& name_space, const std::string& machine) {
    return name_space + ":machine:" + machine;
}

std::string script_body(Script which) {
    const char* const bodies[script_count] = {store_script, hold_script,  release_script,
                                              fetch_script, claim_script, unclaim_script};
    return std::string(script_prelude) + bodies[static_cast<int>(which)];
}

bool is_script_digest(const std::string& digest) {
    return digest.size() == 40 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string message_head(const std::string& name, const std::string& machine) { return hex_of(name) + " " + machine; }

bool remote_of(const Reply& reply, Remote& remote) {
    if (reply.kind != Reply::Kind::array) return false;
    if (reply.elements.empty()) return true;  // nobody holds the name
    const std::vector<Reply>& e = reply.elements;
    if (e.size() != 5 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string() || !e[3].is_string() ||
        e[4].kind != Reply::Kind::integer || e[4].integer < 0) {
        return false;
    }
    // A name whose text is missing is held, but there is nothing to bring in.
    remote.held = true;
    remote.held_elsewhere = e[4].integer > 0;
    take_text(e[0].text, e[1].text, e[2].text, e[3].text, remote);
    return true;
}

bool change_of(const Reply& message, Change& change) {
    const std::vector<Reply>& e = message.elements;
    if (message.kind != Reply::Kind::array || e.size() != 3 || !e[0].is_string() || (e[0].text != "message" && e[0].text != "smessage") ||
        !e[2].is_string()) {
        return false;
    }
    // "H MACHINE" or "H MACHINE V C TEXT", the text to the end.
    const std::string& body = e[2].text;
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (fields.size() < 4) {
        std::size_t space = body.find(' ', at);
        if (space == std::string::npos) break;
        fields.push_back(body.substr(at, space - at));
        at = space + 1;
    }
    fields.push_back(body.substr(at));
    if (fields.size() != 2 && fields.size() != 5) return false;
    if (!name_from_hex(fields[0], change.name)) return false;
    change.machine = fields[1];
    change.let_go = fields.size() == 2;
    if (!change.let_go) {
        change.written.held = change.written.held_elsewhere = true;
        take_text(fields[2], fields[4], fields[3], fields[1], change.written);
    }
    return true;
}

std::string claim_token() {
    std::random_device random;
    std::string token;
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = random();
        for (int shift = 28; shift >= 0; shift -= 4) token += "0123456789abcdef"[(bits >> shift) & 15];
    }
    return token;
}

bool claim_of(const Reply& reply, MachineClaim& claim) {
    const std::vector<Reply>& e = reply.elements;
    if (reply.kind != Reply::Kind::array || e.empty() || e[0].kind != Reply::Kind::integer) return false;
    if (e.size() == 1 && e[0].integer == 1) {
        claim.ours = true;
        return true;
    }
    if (e.size() != 2 || e[0].integer != 0 || e[1].kind != Reply::Kind::integer || e[1].integer < -1) return false;
    claim.ours = false;
    claim.left_ms = e[1].integer;
    return true;
}

bool fence_of(const Reply& time, std::string& fence) {
    unsigned long long seconds = 0, microseconds = 0;
    if (time.kind != Reply::Kind::array || time.elements.size() != 2 || !time.elements[0].is_string() ||
        !time.elements[1].is_string() || !decimal_of(time.elements[0].text, 9999999999ull, seconds) ||
        !decimal_of(time.elements[1].text, 999999ull, microseconds)) {
        return false;
    }
    fence = std::to_string(seconds * 1000000 + microseconds);
    return true;
}

bool count_of(const std::string& text, unsigned long long& count) {
    return text.size() <= 16 && decimal_of(text, 9999999999999999ull, count);
}
