// kestrum bridge: the names under the shared prefixes, carried between the
// bridges of several machines through one Redis server (docs/bridge.md has
// the design in full).
//
// On the server, for a name whose bytes in hex are H (the braces keep both
// keys of a name in one hash slot of a Redis Cluster):
//   NS:{H}:text     hash: v (version, counted up by the server), t (text),
//                   c (capacity of the region), m (machine of the last write)
//   NS:{H}:holders  sorted set: each machine that holds the name, scored by
//                   the server's time at which its lease ends
//   NS:changes      channel: "H MACHINE V C TEXT" after every write of a
//                   name, "H MACHINE" after a machine let it go
// Every change is one Lua script, so the server orders all writes of a name
// and the last one wins everywhere. A machine's lease is renewed while a
// process of its own, not the bridge, holds the region; both keys expire
// with the last lease, so nothing outlives its holders by more than a lease.
#include "bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "bridge_platform.h"
#include "exchange.h"
#include "held_regions.h"
#include "redis_link.h"
#include "turns.h"

namespace {

// A region that the bridge makes holds at most this: the limit of a text
// that crosses. Longer local texts stay on their machine.
constexpr std::size_t largest_region = 65536;
constexpr std::size_t longest_text = largest_region - 1;
// The most regions that the bridge ever holds, whatever the server says, so
// that a hostile server cannot fill the machine's memory with regions.
constexpr std::size_t most_held = 255;
constexpr std::size_t longest_name = 255;
constexpr std::size_t longest_machine = 64;

// How often the bridge looks at the sequences of its names while they
// change, and when they have been still for a second.
constexpr std::uint64_t busy_tick_us = 200;
constexpr std::uint64_t still_tick_us = 5000;
constexpr std::uint64_t still_after_us = 1000000;
// Listings: soon after the system tells of a change, at most so often, and
// at least every 10 s (every 100 ms where the system cannot tell).
constexpr std::uint64_t listing_delay_us = 10000;
constexpr std::uint64_t listing_spacing_us = 50000;
constexpr std::uint64_t listing_backstop_us = 10000000;
constexpr std::uint64_t listing_polled_us = 100000;
constexpr std::uint64_t listing_joint_us = 250000;
// Reconnecting: waits that double from the first to the last.
constexpr std::uint64_t first_backoff_us = 100000;
constexpr std::uint64_t last_backoff_us = 2000000;
// After the server refused a command, the next try waits this long.
constexpr std::uint64_t refused_wait_us = 100000;
// A SCAN after each connect looks at this many keys at most, so that a
// server full of planted keys cannot hold the bridge up for long.
constexpr std::size_t most_scanned = 100000;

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
local function prepare()
  own(KEYS[1], 'hash')
  own(KEYS[2], 'zset')
  local now = now_ms()
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  return now
end
-- Both keys live as long as the last lease; with no lease left, neither.
local function keep()
  local last = redis.call('ZRANGE', KEYS[2], -1, -1, 'WITHSCORES')
  if #last == 0 then
    redis.call('DEL', KEYS[1], KEYS[2])
    return false
  end
  redis.call('PEXPIREAT', KEYS[1], last[2])
  redis.call('PEXPIREAT', KEYS[2], last[2])
  return true
end
)lua";

// ARGV: machine, text, capacity, lease ms (0 from a machine that only
// passes on a write into a region that it brought in), channel, message
// head. The new version. The message carries the text, so that the other
// bridges need not fetch it; messages go out in the order of the versions.
//
// A version is at least the server's time in microseconds, so that versions
// of a name never go back, also once both its keys ended with their last
// lease, or a server came back with data older than what a bridge saw since
// it connected: a bridge takes a text only of a newer version. It is
// written with %d, as Lua would write so large a number with an exponent.
const char* const store_script = R"lua(
local now = prepare()
if tonumber(ARGV[4]) > 0 then redis.call('ZADD', KEYS[2], now + tonumber(ARGV[4]), ARGV[1]) end
local v = tonumber(redis.call('HGET', KEYS[1], 'v')) or 0
if v < 0 or v >= 2^53 or v ~= math.floor(v) then v = 0 end
local t = redis.call('TIME')
v = string.format('%d', math.max(v + 1, tonumber(t[1]) * 1000000 + tonumber(t[2])))
redis.call('HSET', KEYS[1], 'v', v, 't', ARGV[2], 'c', ARGV[3], 'm', ARGV[1])
keep()
redis.call('PUBLISH', ARGV[5], ARGV[6] .. ' ' .. v .. ' ' .. ARGV[3] .. ' ' .. ARGV[2])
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
redis.call('PUBLISH', ARGV[2], ARGV[3])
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

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

int hex_digit(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// The name that `hex` spells, when it spells one: 1 to 255 bytes, no zero.
bool name_from_hex(const std::string& hex, std::string& name) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * longest_name) return false;
    name.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        name += static_cast<char>(high * 16 + low);
    }
    return true;
}

// A decimal count of at most 16 digits, as the scripts write versions (below
// 2^53, microseconds of the server's clock).
bool count_of(const std::string& text, unsigned long long& count) {
    if (text.empty() || text.size() > 16) return false;
    count = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return false;
        count = count * 10 + static_cast<unsigned>(digit - '0');
    }
    return true;
}

void say(const std::string& line) { std::cerr << "kestrum bridge: " << line << '\n'; }

// A name, for a log line: its bytes as they are where printable, else in hex.
std::string shown(const std::string& name) {
    bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return printable ? "\"" + name + "\"" : "0x" + hex_of(name);
}

// The text of one shared name as the server gave it, checked.
struct Remote {
    bool held = false;            // by some machine
    bool held_elsewhere = false;  // by some machine but this one
    unsigned long long version = 0;
    std::string text;
    std::size_t capacity = 0;
    std::string machine;
};

// The version, text, capacity and machine of a name, as the server or a
// message gave them, checked for everything a hostile server could put in
// them: `remote.version` stays 0 when they are not what a bridge stores.
void take_text(const std::string& version, const std::string& text, const std::string& capacity,
               const std::string& machine, Remote& remote) {
    unsigned long long count = 0;
    if (!count_of(version, remote.version) || !count_of(capacity, count) || text.empty() || text.size() > longest_text ||
        text.find('\0') != std::string::npos || machine.empty() || machine.size() > longest_machine) {
        remote.version = 0;
        return;
    }
    remote.text = text;
    remote.machine = machine;
    remote.capacity = std::clamp<std::size_t>(count, text.size() + 1, largest_region);
}

// A fetch reply, checked for everything a hostile server could put in it.
// False when it is not one our script could have made.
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

// What the bridge knows of one shared name it follows.
struct Followed {
    std::optional<std::uint64_t> turn_key;
    kestrum::Turn* turn = nullptr;
    std::uint64_t seen_sequence = ~0ull;
    std::string text;                  // the last text sent or brought in
    unsigned long long version = 0;    // the newest version of the server's that it stands for
    std::size_t capacity = 0;          // of the region, to make it again
    bool brought_in = false;           // the bridge holds the region (held_)
    bool held_here = false;            // a process of this machine, not the bridge, holds it
    bool listed = false;               // found by the last listing
};

class Bridge {
public:
    explicit Bridge(const BridgeSettings& settings) : settings_(settings), channel_(settings.name_space + ":changes") {}
    int run();

private:
    // The server.
    enum class Connect { done, failed, refused };
    Connect connect();
    void lose(const std::string& why);
    bool call(const std::vector<Command>& commands, std::vector<Reply>& replies);
    enum class Script { store, hold, release, fetch };
    static constexpr int script_count = 4;
    Command script(Script which, const std::string& name) const;
    std::string message_for(const std::string& name) const { return hex_of(name) + " " + settings_.machine; }
    // A machine's lease on a name it holds runs for three quarters of a lease
    // from each renewal (see renew_leases).
    std::string renewed_lease_ms() const { return std::to_string(settings_.lease_ms * 3 / 4); }
    // Says `line` unless `failure` is the one said last.
    void say_new_failure(const std::string& failure, const std::string& line) {
        if (failure != last_failure_) say(line);
        last_failure_ = failure;
    }
    void resync();
    std::vector<std::string> scan_shared_names();

    // Names.
    bool shared(const std::string& name) const;
    void list_local();
    void look_at_sequences();
    void send_changes();
    void release_names();
    void renew_leases();
    void fetch(const std::vector<std::string>& names);
    void apply(const std::string& name, const Remote& remote);
    void take_messages();
    void drop_brought_in(const std::set<std::string>& dropped);
    std::size_t brought_in_count() const;
    kestrum::Read read_local(const std::string& name, std::string& text);

    const BridgeSettings& settings_;
    const std::string channel_;
    RegionWatch watch_;
    std::unique_ptr<RedisLink> commands_;
    std::unique_ptr<RedisLink> messages_;
    HeldRegions held_;                   // the regions brought in
    std::string script_digests_[script_count];  // as the server loaded them
    std::map<std::string, Followed> names_;
    std::set<std::string> to_send_;      // local changes not yet stored
    std::set<std::string> to_release_;   // names no longer held here, not yet released
    std::set<std::string> to_drop_;      // brought in, now held by nobody else
    std::set<std::string> too_long_;     // said once each
    std::vector<char> buffer_ = std::vector<char>(largest_region);
    std::uint64_t lost_since_ = 0;       // 0 while connected
    std::uint64_t next_attempt_ = 0;
    std::uint64_t backoff_ = first_backoff_us;
    std::uint64_t last_change_ = 0;
    std::uint64_t next_listing_ = 0;
    std::uint64_t last_listing_ = 0;
    std::uint64_t next_renewal_ = 0;
    std::uint64_t sweep_not_before_ = 0;
    std::uint64_t refused_until_ = 0;  // the server refused a command: wait a little
    bool ever_connected_ = false;
    bool said_most_held_ = false;
    bool missed_names_ = false;  // some were not brought in for want of room
    bool holder_counts_unknown_ = false;  // the listing tells no holders (Windows)
    std::string last_failure_;
};

bool Bridge::shared(const std::string& name) const {
    return std::any_of(settings_.prefixes.begin(), settings_.prefixes.end(),
                       [&](const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; });
}

Command Bridge::script(Script which, const std::string& name) const {
    std::string hex = hex_of(name);
    return {"EVALSHA", script_digests_[static_cast<int>(which)], "2", settings_.name_space + ":{" + hex + "}:text",
            settings_.name_space + ":{" + hex + "}:holders"};
}

Bridge::Connect Bridge::connect() {
    std::string error;
    auto commands = RedisLink::open(settings_.host, settings_.port, error);
    auto messages = commands ? RedisLink::open(settings_.host, settings_.port, error) : nullptr;
    if (!messages) {
        say_new_failure(error, "cannot reach " + settings_.host + ":" + std::to_string(settings_.port) + ": " + error);
        return Connect::failed;
    }
    std::vector<Reply> replies;
    if (settings_.logs_in) {
        Command login = {"AUTH", settings_.user, settings_.password};
        if (settings_.user.empty()) login.erase(login.begin() + 1);
        for (RedisLink* link : {commands.get(), messages.get()}) {
            if (!link->run({login}, replies)) return Connect::failed;
            // The server's words say why; they never hold the password.
            if (replies[0].kind == Reply::Kind::error) {
                say("the server refused the login: " + replies[0].text.substr(0, 200));
                return Connect::refused;
            }
        }
    }
    // The scripts are loaded once a connection, and then called by digest.
    const char* const bodies[script_count] = {store_script, hold_script, release_script, fetch_script};
    std::vector<Command> loads;
    for (const char* body : bodies) loads.push_back({"SCRIPT", "LOAD", std::string(script_prelude) + body});
    if (!commands->run(loads, replies)) return Connect::failed;
    for (int i = 0; i < script_count; ++i) {
        const std::string& digest = replies[static_cast<std::size_t>(i)].text;
        if (!replies[static_cast<std::size_t>(i)].is_string() || digest.size() != 40 ||
            digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
            error = "the server did not load the scripts";
            if (replies[static_cast<std::size_t>(i)].kind == Reply::Kind::error)
                error += ": " + replies[static_cast<std::size_t>(i)].text.substr(0, 200);
            say_new_failure(error, error);
            return Connect::failed;
        }
        script_digests_[i] = digest;
    }
    if (!messages->send({{"SUBSCRIBE", channel_}})) return Connect::failed;
    commands_ = std::move(commands);
    messages_ = std::move(messages);
    last_failure_.clear();
    return Connect::done;
}

void Bridge::lose(const std::string& why) {
    if (lost_since_ == 0) {
        say("connection to the server lost: " + why);
        lost_since_ = microseconds_now();
    }
    commands_.reset();
    messages_.reset();
    next_attempt_ = microseconds_now() + backoff_;
}

bool Bridge::call(const std::vector<Command>& commands, std::vector<Reply>& replies) {
    if (!commands_) return false;
    if (commands.empty()) {
        replies.clear();
        return true;
    }
    if (!commands_->run(commands, replies)) {
        lose("no answer");
        return false;
    }
    for (const Reply& reply : replies) {
        // A server that refuses a script (no permission, out of memory,
        // still loading) is faulty, not gone: said, and tried again later.
        if (reply.kind != Reply::Kind::error) continue;
        // A server that started again without our scripts: they are loaded
        // again with the next connection.
        if (reply.text.compare(0, 8, "NOSCRIPT") == 0) {
            lose("the server lost the bridge's scripts");
            return false;
        }
        refused_until_ = microseconds_now() + refused_wait_us;
        say_new_failure(reply.text, "the server refused a command: " + reply.text.substr(0, 200));
    }
    return true;
}

// After every connect: what the server may have missed or lost (its data,
// messages while the bridge was away) is put right. Versions start again,
// since a server that lost its data counts them from 1 again.
void Bridge::resync() {
    // A region brought in that a host here holds too has its lease renewed at
    // the first renewal, which stores its text only where the server lost it.
    for (auto& [name, followed] : names_) {
        followed.version = 0;
        if (followed.held_here && !followed.brought_in) to_send_.insert(name);
    }
    send_changes();
    std::vector<std::string> found = scan_shared_names();
    for (auto& [name, followed] : names_) {
        if (followed.brought_in) found.push_back(name);
    }
    // Names whose holders have not yet stored them again are not dropped
    // until they have had half a lease to do so.
    sweep_not_before_ = microseconds_now() + settings_.lease_ms * 500ull;
    fetch(found);
}

// The shared names that the server has texts of.
std::vector<std::string> Bridge::scan_shared_names() {
    std::vector<std::string> found;
    std::string cursor = "0";
    std::size_t scanned = 0;
    const std::string head = settings_.name_space + ":{", tail = "}:text";
    const std::string pattern = head + "*" + tail;
    do {
        std::vector<Reply> replies;
        if (!call({{"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}}, replies)) break;
        const Reply& reply = replies[0];
        if (reply.kind != Reply::Kind::array || reply.elements.size() != 2 || !reply.elements[0].is_string() ||
            reply.elements[1].kind != Reply::Kind::array) {
            break;
        }
        cursor = reply.elements[0].text;
        for (const Reply& key : reply.elements[1].elements) {
            ++scanned;
            if (!key.is_string() || key.text.size() <= head.size() + tail.size() || key.text.compare(0, head.size(), head) != 0 ||
                key.text.compare(key.text.size() - tail.size(), tail.size(), tail) != 0) {
                continue;
            }
            std::string name;
            if (name_from_hex(key.text.substr(head.size(), key.text.size() - head.size() - tail.size()), name) &&
                shared(name)) {
                found.push_back(name);
            }
        }
    } while (cursor != "0" && scanned < most_scanned);
    return found;
}

kestrum::Read Bridge::read_local(const std::string& name, std::string& text) {
    kestrum::Read result = kestrum::read_text(kestrum::name_of(name.c_str(), name.size()), buffer_.data(), buffer_.size());
    if (result == kestrum::Read::too_small && too_long_.insert(name).second)
        say(shown(name) + " holds a text longer than " + std::to_string(longest_text) + " bytes: not shared");
    if (result == kestrum::Read::done) text.assign(buffer_.data());
    return result;
}

// Which shared names processes of this machine hold. A listed region that
// the bridge does not hold is held by some host: the listing shows only held
// regions. For one that it brought in, natively the listing tells whether
// another process holds it too. Windows does not tell: a region that the
// bridge brought in counts there as held by the machines that sent it
// (docs/bridge.md says what a host then sees).
void Bridge::list_local() {
    std::vector<LocalRegion> listed;
    if (!list_local_regions(listed, held_)) return;
    for (auto& [name, followed] : names_) followed.listed = false;
    for (const LocalRegion& region : listed) {
        if (!shared(region.name)) continue;
        auto found = names_.find(region.name);
        bool brought_in = found != names_.end() && found->second.brought_in;
        if (!region.others_told && brought_in) holder_counts_unknown_ = true;
        bool others = !brought_in || region.held_by_others;
        if (found == names_.end()) {
            if (!others) continue;
            found = names_.emplace(region.name, Followed()).first;
        }
        Followed& followed = found->second;
        followed.listed = true;
        followed.capacity = std::min(region.capacity, largest_region);
        // About to be let go: until then the bridge's own hold would hide a
        // host's where holders are not told.
        if (to_drop_.count(region.name) != 0) continue;
        if (others && !followed.held_here) {
            followed.held_here = true;
            to_release_.erase(region.name);
            // This machine among its holders at once. A region that the
            // bridge brought in holds the text from elsewhere, which is only
            // renewed, never sent back as this machine's. A host's own text
            // in it is a write, which its sequence tells.
            if (followed.brought_in) {
                next_renewal_ = 0;
            } else {
                to_send_.insert(region.name);
            }
        } else if (!others && followed.held_here) {
            followed.held_here = false;
            to_release_.insert(region.name);
        }
    }
    for (auto it = names_.begin(); it != names_.end();) {
        Followed& followed = it->second;
        // A listing made while other regions come and go can pass over a
        // live one (Windows enumerates the session's objects by position), so
        // a name held here that was not listed is gone only if it cannot be
        // read either.
        if (!followed.listed && followed.held_here) {
            std::string text;
            if (read_local(it->first, text) != kestrum::Read::absent) {
                followed.listed = true;
            } else {
                followed.held_here = false;
                to_release_.insert(it->first);
            }
        }
        if (!followed.listed && !followed.brought_in) {
            to_send_.erase(it->first);
            it = names_.erase(it);
        } else {
            ++it;
        }
    }
    last_listing_ = microseconds_now();
    // A close is told before the kernel drops the closer's lock, so a
    // listing soon after it can still count that holder: a region that a
    // host and the bridge share is looked at again soon whatever is told.
    bool joint = std::any_of(names_.begin(), names_.end(),
                             [](const auto& entry) { return entry.second.brought_in && entry.second.held_here; });
    next_listing_ = last_listing_ + (!watch_.tells_of_changes() ? listing_polled_us
                                     : joint                    ? listing_joint_us
                                                                : listing_backstop_us);
}

// A write of a region moves its turn's sequence on: only then is its text
// read. A sequence that moved for a text the bridge itself wrote, or for
// another region of the same slot, finds the same text and sends nothing.
void Bridge::look_at_sequences() {
    for (auto& [name, followed] : names_) {
        if (!followed.held_here && !followed.brought_in) continue;
        if (!followed.turn_key) {
            followed.turn_key = turn_key_of(name);
            if (followed.turn_key) followed.turn = kestrum::turn_for(*followed.turn_key);
        }
        if (followed.turn == nullptr) continue;
        std::uint64_t sequence = followed.turn->sequence.load(std::memory_order_acquire);
        if (sequence == followed.seen_sequence) continue;
        std::string text;
        kestrum::Read result = read_local(name, text);
        // A write in progress is looked at again on the next tick.
        if (result == kestrum::Read::busy) continue;
        followed.seen_sequence = sequence;
        if (result != kestrum::Read::done || text == followed.text) continue;
        followed.text = text;
        to_send_.insert(name);
        last_change_ = microseconds_now();
        // A host here wrote a region that the bridge brought in, so it holds
        // it too: the listing, which tells, comes soon.
        if (followed.brought_in && !followed.held_here)
            next_listing_ = std::min(next_listing_, std::max(last_change_ + listing_delay_us, last_listing_ + listing_spacing_us));
    }
}

void Bridge::send_changes() {
    if (!commands_ || to_send_.empty()) return;
    std::vector<std::string> sent;
    std::vector<Command> stores;
    for (const std::string& name : to_send_) {
        auto found = names_.find(name);
        if (found == names_.end()) continue;
        Followed& followed = found->second;
        // A text read under the sequence that the turn still shows is the
        // region's text now; any other is read again, as it may be older.
        bool fresh = followed.turn != nullptr &&
                     followed.turn->sequence.load(std::memory_order_acquire) == followed.seen_sequence;
        std::string text;
        if (!fresh && read_local(name, text) == kestrum::Read::done) followed.text = text;
        if (followed.text.empty()) continue;
        std::size_t capacity = std::clamp<std::size_t>(followed.capacity, followed.text.size() + 1, largest_region);
        Command store = script(Script::store, name);
        store.insert(store.end(), {settings_.machine, followed.text, std::to_string(capacity),
                                   followed.held_here ? renewed_lease_ms() : "0", channel_,
                                   message_for(name)});
        stores.push_back(std::move(store));
        sent.push_back(name);
    }
    std::vector<Reply> replies;
    if (!call(stores, replies)) return;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // A store that the server refused (it is loading its data, say) is
        // made again later.
        if (replies[i].kind == Reply::Kind::error) continue;
        to_send_.erase(sent[i]);
        Followed& followed = names_.at(sent[i]);
        if (replies[i].kind == Reply::Kind::integer && replies[i].integer > 0)
            followed.version = std::max(followed.version, static_cast<unsigned long long>(replies[i].integer));
    }
}

void Bridge::release_names() {
    if (!commands_ || to_release_.empty()) return;
    std::vector<std::string> released(to_release_.begin(), to_release_.end());
    std::vector<Command> releases;
    for (const std::string& name : released) {
        Command release = script(Script::release, name);
        release.insert(release.end(), {settings_.machine, channel_, message_for(name)});
        releases.push_back(std::move(release));
    }
    std::vector<Reply> replies;
    if (!call(releases, replies)) return;
    // Each name let go here is looked at now, not at the next sweep: a region
    // brought in that a host here held as well may now be held by nobody
    // else, and a name that hosts here no longer hold may still be held on
    // another machine, whose text then comes back here (under Wine a listing
    // can still find, for a moment, a region whose last holder was killed).
    std::vector<std::string> let_go;
    for (std::size_t i = 0; i < released.size(); ++i) {
        if (replies[i].kind == Reply::Kind::error) continue;
        to_release_.erase(released[i]);
        let_go.push_back(released[i]);
    }
    fetch(let_go);
}

// Every quarter of a lease: the leases of the names held here are renewed,
// for three quarters of a lease each, so that a machine that stops renewing
// is let go within the lease (the others fetch every quarter) and one whose
// loop is held up for half a lease keeps its names; names that the server
// lost are stored again. Names brought in are fetched, which lets go of
// those whose holders' leases ended.
void Bridge::renew_leases() {
    std::uint64_t now = microseconds_now();
    next_renewal_ = now + settings_.lease_ms * 250ull;
    std::vector<std::string> renewed, brought_in;
    std::vector<Command> holds;
    for (auto& [name, followed] : names_) {
        if (followed.held_here) {
            Command hold = script(Script::hold, name);
            hold.insert(hold.end(), {settings_.machine, renewed_lease_ms()});
            holds.push_back(std::move(hold));
            renewed.push_back(name);
        }
        if (followed.brought_in && !followed.held_here) brought_in.push_back(name);
    }
    std::vector<Reply> replies;
    if (!call(holds, replies)) return;
    for (std::size_t i = 0; i < renewed.size(); ++i) {
        if (replies[i].kind == Reply::Kind::integer && replies[i].integer == 0) to_send_.insert(renewed[i]);
    }
    send_changes();
    if (now >= sweep_not_before_) fetch(brought_in);
    // Names passed over while the bridge held its most are looked for again
    // once there is room.
    if (missed_names_ && brought_in_count() < most_held) {
        missed_names_ = false;
        said_most_held_ = false;
        fetch(scan_shared_names());
    }
}

void Bridge::fetch(const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::vector<Command> fetches;
    for (const std::string& name : names) {
        Command command = script(Script::fetch, name);
        command.push_back(settings_.machine);
        fetches.push_back(std::move(command));
    }
    std::vector<Reply> replies;
    if (!call(fetches, replies)) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Remote remote;
        if (remote_of(replies[i], remote)) {
            apply(names[i], remote);
        } else if (replies[i].kind == Reply::Kind::error) {
            // Looked for again at the next renewal.
            missed_names_ = true;
        }
    }
}

std::size_t Bridge::brought_in_count() const { return held_.count(); }

// A name's state on the server, made this machine's.
void Bridge::apply(const std::string& name, const Remote& remote) {
    if (!shared(name)) return;
    auto found = names_.find(name);
    if (!remote.held_elsewhere && found != names_.end() && found->second.brought_in && !found->second.held_here &&
        microseconds_now() >= sweep_not_before_) {
        to_drop_.insert(name);
        return;
    }
    if (!remote.held || remote.version == 0) return;
    // While the name is here, this machine's own texts are here already, and
    // so is any text not newer than the one it has. A name held elsewhere
    // that is no longer here comes back whoever wrote it last, this machine
    // too (its last holder here may have let go just after its write).
    bool here = found != names_.end() && (found->second.brought_in || found->second.held_here);
    if (remote.machine == settings_.machine && (here || !remote.held_elsewhere)) return;
    if (here && remote.version <= found->second.version) return;
    if (found == names_.end() || !found->second.brought_in) {
        if (brought_in_count() >= most_held) {
            if (!said_most_held_) say("already holds " + std::to_string(most_held) + " names: " + shown(name) +
                                      " and any more are not brought in");
            said_most_held_ = true;
            missed_names_ = true;
            return;
        }
    }
    Followed& followed = names_[name];
    to_drop_.erase(name);
    followed.version = remote.version;
    if ((followed.brought_in || followed.held_here) && followed.text == remote.text) return;
    if (followed.capacity == 0) followed.capacity = remote.capacity;
    std::string fault;
    if (!held_.store(name, remote.text, followed.capacity, fault)) {
        say("cannot store " + shown(name) + " here: " + fault);
        return;
    }
    bool joined_a_host = followed.held_here && !followed.brought_in;
    followed.brought_in = true;
    followed.text = remote.text;
    // What the region holds now is this text, whoever wrote last.
    to_send_.erase(name);
    // Where the system tells no holder counts, a region that both a host
    // here and the bridge hold would look held by the bridge alone: the
    // bridge lets go of it at once, and the host keeps it.
    if (joined_a_host && holder_counts_unknown_) to_drop_.insert(name);
}

// Messages name the names that changed; each is fetched once, however many
// messages named it, so that a burst of changes costs one fetch a name.
void Bridge::take_messages() {
    std::vector<Reply> arrived;
    if (!messages_->take_arrived(arrived)) {
        lose("the server closed the connection");
        return;
    }
    std::set<std::string> let_go;
    std::map<std::string, Remote> written;  // the newest text of each name
    for (const Reply& message : arrived) {
        const std::vector<Reply>& e = message.elements;
        if (message.kind != Reply::Kind::array || e.size() != 3 || !e[0].is_string() || e[0].text != "message" ||
            !e[2].is_string()) {
            continue;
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
        std::string name;
        if (fields.size() < 2 || fields[1] == settings_.machine || !name_from_hex(fields[0], name) || !shared(name))
            continue;
        if (fields.size() == 2) {
            let_go.insert(name);
        } else if (fields.size() == 5) {
            Remote remote;
            remote.held = remote.held_elsewhere = true;
            take_text(fields[2], fields[4], fields[3], fields[1], remote);
            if (remote.version > written[name].version) written[name] = remote;
        }
    }
    for (const auto& [name, remote] : written) {
        if (remote.version > 0) apply(name, remote);
    }
    // A name let go somewhere may be held by nobody now: the server tells.
    fetch(std::vector<std::string>(let_go.begin(), let_go.end()));
}

// Each region is held on its own (held_regions.h): letting go of some
// leaves the others as they are.
void Bridge::drop_brought_in(const std::set<std::string>& dropped) {
    for (const std::string& name : dropped) {
        held_.let_go(name);
        auto found = names_.find(name);
        if (found == names_.end()) continue;
        found->second.brought_in = false;
        if (!found->second.held_here) names_.erase(found);
    }
    // A region that a host here still holds is found by the next listing.
    next_listing_ = microseconds_now();
}

int Bridge::run() {
    catch_stop();
    say("sharing names under " + std::to_string(settings_.prefixes.size()) + " prefix(es) through " + settings_.host +
        ":" + std::to_string(settings_.port) + " as machine \"" + settings_.machine + "\"");
    lost_since_ = microseconds_now();
    while (!stop_requested()) {
        std::uint64_t now = microseconds_now();
        if (!commands_ && now >= next_attempt_) {
            Connect result = connect();
            if (result == Connect::refused) return 1;
            if (result == Connect::done) {
                say(ever_connected_ ? "connection to the server regained" : "connected to the server");
                ever_connected_ = true;
                lost_since_ = 0;
                backoff_ = first_backoff_us;
                list_local();
                resync();
                next_renewal_ = 0;
            } else {
                next_attempt_ = now + backoff_;
                backoff_ = std::min(backoff_ * 2, last_backoff_us);
            }
        }
        // Cut off for longer than the lease, the texts brought in may be
        // stale: the other machines have let this one's go by now as well.
        if (!commands_ && lost_since_ != 0 && now - lost_since_ > settings_.lease_ms * 1000ull && brought_in_count() > 0) {
            say("cut off for longer than the lease: letting go of the names brought in");
            std::set<std::string> all;
            for (auto& [name, followed] : names_) {
                if (followed.brought_in) all.insert(name);
            }
            drop_brought_in(all);
        }

        std::uint64_t tick = now - last_change_ < still_after_us ? busy_tick_us : still_tick_us;
        Woken woken = watch_.wait(messages_ ? std::optional<std::uintptr_t>(messages_->socket()) : std::nullopt, tick);
        now = microseconds_now();
        if (woken.socket_readable && messages_) take_messages();
        // A close matters only where a host here holds a shared region: its
        // last holder killed leaves the file in place, and a region shared
        // with the bridge lives on. Hosts' reads close files all the time,
        // and each listing costs the more, the more regions and locks the
        // machine has, so a machine that only reads never lists for them.
        auto held_here = [&] {
            return std::any_of(names_.begin(), names_.end(), [](const auto& entry) { return entry.second.held_here; });
        };
        if (woken.regions_made_or_removed || (woken.holder_may_have_gone && held_here()))
            next_listing_ = std::min(next_listing_, std::max(now + listing_delay_us, last_listing_ + listing_spacing_us));
        if (now >= next_listing_) list_local();
        look_at_sequences();
        // What the server refused is tried again a little later.
        if (now >= refused_until_) {
            send_changes();
            release_names();
        }
        if (commands_ && now >= next_renewal_) renew_leases();
        if (!to_drop_.empty()) {
            drop_brought_in(to_drop_);
            to_drop_.clear();
        }
    }
    // Let go: the names held here are released, so that the other machines
    // let go of them now rather than when the lease ends.
    for (auto& [name, followed] : names_) {
        if (followed.held_here) to_release_.insert(name);
    }
    release_names();
    held_.let_go_all();
    say("stopped");
    return 0;
}

// A namespace or machine: letters, digits and . _ -, so that it cannot
// reach outside its keys or act as a pattern in a SCAN.
bool is_plain_word(const std::string& word, std::size_t longest) {
    return !word.empty() && word.size() <= longest && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool server_of(const std::string& url, BridgeSettings& settings, std::string& fault) {
    const std::string scheme = "redis://";
    if (url.compare(0, 9, "rediss://") == 0) {
        fault = "TLS (rediss://) is not supported by this build: reach the server through a TLS tunnel";
        return false;
    }
    if (url.compare(0, scheme.size(), scheme) != 0) {
        fault = "--server must be redis://HOST[:PORT]";
        return false;
    }
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos) {
        fault = "--server takes no user or password: use --user and --password-file";
        return false;
    }
    std::size_t colon = rest.rfind(':');
    settings.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        unsigned long long number = 0;
        if (!count_of(port, number) || number == 0 || number > 65535) {
            fault = "--server's port must be a number from 1 to 65535";
            return false;
        }
        settings.port = static_cast<int>(number);
    }
    if (settings.host.size() > 2 && settings.host.front() == '[' && settings.host.back() == ']')
        settings.host = settings.host.substr(1, settings.host.size() - 2);
    if (settings.host.empty() || settings.host.find_first_of("/ ") != std::string::npos) {
        fault = "--server must name a host: redis://HOST[:PORT]";
        return false;
    }
    return true;
}

}  // namespace

bool settings_of(const BridgeOptions& options, BridgeSettings& settings, std::string& fault) {
    if (options.server == nullptr) {
        fault = "--server is needed";
        return false;
    }
    if (!server_of(options.server, settings, fault)) return false;
    if (options.shares.empty()) {
        fault = "--share is needed: nothing is shared by default";
        return false;
    }
    for (const char* prefix : options.shares) {
        std::string text = prefix;
        if (text.empty() || text.size() > longest_name) {
            fault = "--share takes a prefix of 1 to 255 bytes";
            return false;
        }
        settings.prefixes.push_back(text);
    }
    if (options.name_space != nullptr) settings.name_space = options.name_space;
    if (!is_plain_word(settings.name_space, 64)) {
        fault = "--namespace must be 1 to 64 letters, digits, '.', '_' or '-'";
        return false;
    }
    settings.machine = options.machine != nullptr ? options.machine : host_name();
    if (!is_plain_word(settings.machine, longest_machine)) {
        fault = options.machine != nullptr ? "--machine must be 1 to 64 letters, digits, '.', '_' or '-'"
                                           : "the host name is no machine id: give --machine";
        return false;
    }
    if (options.lease != nullptr) {
        unsigned long long seconds = 0;
        if (!count_of(options.lease, seconds) || seconds == 0 || seconds > 3600) {
            fault = "--lease must be a whole number of seconds from 1 to 3600";
            return false;
        }
        settings.lease_ms = static_cast<unsigned>(seconds * 1000);
    }
    if (options.user != nullptr) {
        settings.user = options.user;
        if (settings.user.empty() || settings.user.find_first_of(" \r\n") != std::string::npos) {
            fault = "--user must be a name without spaces";
            return false;
        }
        if (options.password_file == nullptr) {
            fault = "--user needs --password-file";
            return false;
        }
    }
    if (options.password_file != nullptr) {
        std::ifstream file(options.password_file, std::ios::binary);
        std::string password;
        if (!file || !std::getline(file, password)) {
            fault = std::string("the password file ") + options.password_file + " cannot be read";
            return false;
        }
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (password.empty()) {
            fault = std::string("the password file ") + options.password_file + " holds no password on its first line";
            return false;
        }
        settings.password = password;
        settings.logs_in = true;
    }
    return true;
}

int run_bridge(const BridgeSettings& settings) {
    if (!start_network()) {
        say("the network cannot be used");
        return 1;
    }
    return Bridge(settings).run();
}
