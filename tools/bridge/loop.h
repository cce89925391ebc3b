// The bridge's loop over one shared set of names: its state, and the times
// and bounds it keeps. Its parts, each calling only those listed before it:
// reconciler.cpp (the rules for what other machines say), session.cpp (the
// connection's state and schedule), connection.cpp (connecting to the
// server and calling it; on a cluster through cluster.h's links),
// sentinel.cpp and master.cpp (the Sentinels that name the server, with
// --sentinel), local_names.cpp (this machine's regions),
// remote_names.cpp (the names' state on the server) and bridge.cpp (the
// loop). docs/bridge.md, "The layers", draws them.
#ifndef KESTRUM_TOOLS_BRIDGE_LOOP_H
#define KESTRUM_TOOLS_BRIDGE_LOOP_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/bridge_platform.h"
#include "bridge/cluster.h"
#include "bridge/held_regions.h"
#include "bridge/log.h"
#include "bridge/protocol.h"
#include "bridge/reconciler.h"
#include "bridge/sentinel.h"
#include "bridge/session.h"
#include "common/clock.h"
#include "exchange.h"
#include "redis/redis_link.h"
#include "turns.h"

// Where writes wake nothing (bridge.cpp, longest_wait): how often the bridge
// looks at the sequences of its names while they change, and when they have
// been still for a second. Natively, a write under way at a look is looked
// at again after busy_tick_us, as no event follows its end.
inline constexpr std::uint64_t busy_tick_us = 200;
inline constexpr std::uint64_t still_tick_us = 5000;
inline constexpr std::uint64_t still_after_us = 1000000;
// Listings: soon after the system tells of a change, at most so often, and
// at least every 10 s. Where the system tells nothing (Windows), the bridge
// looks at the holder counts of the regions it joined and at the turn table
// this often instead (look_unwatched), so that a region outlives its last
// host by at most that (docs/bridge.md).
inline constexpr std::uint64_t listing_delay_us = 10000;
inline constexpr std::uint64_t listing_spacing_us = 50000;
inline constexpr std::uint64_t listing_backstop_us = 10000000;
inline constexpr std::uint64_t unwatched_look_us = 100000;
// A resync reads the set of the namespace's names in rounds, one round trip
// each, while the loop goes on: in all so many members and so many rounds
// (empty ones count) at most, so that a server with planted members, or
// whose cursor never ends, cannot keep the bridge scanning.
inline constexpr std::size_t most_scanned = 100000;
inline constexpr std::size_t most_scan_rounds = 200;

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
    bool too_long = false;             // its text does not cross, and it was let go of elsewhere
};

class Bridge {
public:
    explicit Bridge(const BridgeSettings& settings)
        : settings_(settings),
          channel_(changes_channel(settings.name_space)),
          slot_channels_(settings.cluster ? slot_channels(settings.name_space) : std::vector<std::string>()),
          session_(settings.lease),
          server_{settings.host, settings.port},
          sentinels_(settings.sentinels.empty() ? nullptr : std::make_unique<Sentinels>(settings)) {}
    int run();

private:
    // The server. Every call is queued on the commands link and answered
    // later, in order (serve_links); nothing waits for the server. On a
    // cluster, cluster_ holds the links instead (cluster.h), and a call's
    // commands go each to the master of its name's slot.
    struct PendingCall {
        std::size_t replies;
        std::uint64_t sent_at;
        bool judges_refusals;  // errors are the handler's to judge (the connect's own calls)
        Answered answered;
    };
    void connect();
    void claimed(const std::vector<Reply>& replies);
    void lose(const std::string& why);
    std::string server_named() const {
        return (settings_.cluster ? "the cluster through " : "") + server_.host + ":" + std::to_string(server_.port);
    }
    Command login() const;
    bool open_links(std::string& error);
    std::vector<WaitedSocket> sockets_to_wait() const;
    bool next_message(Reply& message);
    // The channel that a name's changes go to.
    const std::string& channel_for(const std::string& name) const;
    void give_up();
    // `node`: on a cluster, where commands with no key go (ClusterLinks::call).
    void call(const std::vector<Command>& commands, Answered answered, bool judges_refusals = false, int node = -1);
    void serve_links(const std::vector<WaitedSocket>& waited);
    bool answered_well(const std::vector<Reply>& replies, std::uint64_t sent_at);
    void finish_calls();
    Command script(Script which, const std::string& name) const;
    std::string message_for(const std::string& name) const { return message_head(name, settings_.machine); }
    // A machine's lease on a name it holds runs for three quarters of a lease
    // from each renewal (bridge.h, Lease).
    std::string renewed_lease() const { return std::to_string(settings_.lease.three_quarters_ms()); }
    // Says `line` unless `failure` is the one said last.
    void say_new_failure(const std::string& failure, const std::string& line) {
        if (failure != last_failure_) say(line);
        last_failure_ = failure;
    }
    void resync();
    void start_scan();
    void scan_next();
    // The machine id, claimed with each connect and renewed with the leases.
    void judge_claim(const Reply& reply);
    Command machine_claim(Script which) const;
    // Names stored or released by calls not yet answered, which a lost
    // connection puts back to be sent again.
    void put_back_unanswered();

    // The Sentinels (master.cpp): the master asked for before each connect,
    // followed through failovers, and checked to be one.
    bool master_known();
    void hear_sentinels();
    void follow_master(const Endpoint& master, bool moved);
    void check_role();
    std::uint64_t sentinels_due() const;
    bool no_longer_master(const Reply& reply) const;

    // Names.
    bool shared(const std::string& name) const;
    void list_local();
    void note_holders(const std::string& name, Followed& followed, bool others);
    void look_at_holders(bool all);
    void look_unwatched();
    bool follow_regions();
    void look_at_sequences();
    std::uint64_t longest_wait(std::uint64_t now) const;
    // Reads the region of `name` if its sequence moved since it was last
    // seen; a new text of a host's is queued to be sent.
    void look_at(const std::string& name, Followed& followed);
    void send_changes();
    void release_names();
    void renew_leases();
    void fetch(const std::vector<std::string>& names);
    void stored(const std::vector<std::string>& names, const std::vector<Reply>& replies);
    void apply(const std::string& name, const Remote& remote);
    kestrum::Stored store_here(const std::string& name, Followed& followed, const std::string& text, std::string& fault);
    void take_messages();
    void drop_brought_in(const std::set<std::string>& dropped);
    std::size_t brought_in_count() const;
    kestrum::Read read_local(const std::string& name, std::string& text);

    const BridgeSettings& settings_;
    const std::string channel_;
    const std::vector<std::string> slot_channels_;  // on a cluster: each slot's channel of changes
    RegionWatch watch_;
    std::unique_ptr<RedisLink> commands_;  // with messages_, null while the session is down
    std::unique_ptr<RedisLink> messages_;
    std::deque<PendingCall> pending_;
    std::unique_ptr<ClusterLinks> cluster_;  // on a cluster, instead of the two links, while not down
    std::size_t next_seed_ = 0;              // of settings_.seeds, asked at the next connect
    Session session_;                    // the connection's state, and the schedule around the links
    Endpoint server_;                    // connected to: --server's, or the master a Sentinel named
    std::unique_ptr<Sentinels> sentinels_;   // with --sentinel
    std::optional<Endpoint> named_master_;   // named by a Sentinel, for the next connect to take
    std::uint64_t next_master_look_ = 0;     // the Sentinels asked again while the session is down
    HeldRegions held_;                   // the regions brought in
    std::string script_digests_[script_count];  // as the server loaded them
    const std::string claim_token_ = claim_token();
    std::uint64_t claim_wait_ends_ = 0;  // another bridge's claim of the machine id is waited out until then
    std::string fence_;                  // of this connection's stores (the store script, protocol.cpp)
    int exit_status_ = -1;               // set when the bridge must end: the server refused it
    std::map<std::string, Followed> names_;
    std::set<std::string> to_send_;      // local changes not yet stored
    std::set<std::string> to_release_;   // names no longer held here, not yet released
    std::set<std::string> to_drop_;      // brought in, now held by nobody else
    std::set<std::string> storing_;              // names whose store is not answered yet (one at most each)
    std::map<std::string, unsigned> releasing_;  // likewise for releases
    std::set<std::string> fetch_when_stored_;    // texts came for these while they were being stored
    std::vector<char> buffer_ = std::vector<char>(largest_region);
    // When each of the loop's timed tasks falls due (microseconds_now's
    // clock). The loop waits for the earliest of these, of the session's
    // (a connect, the end of a refusal's wait, the cut-off) and of the reply
    // owed first (longest_wait).
    struct Deadlines {
        std::uint64_t listing = 0;      // this machine's regions listed (list_local)
        std::uint64_t holder_look = 0;  // where nothing tells of regions: holder counts and the turn table
        std::uint64_t renewal = 0;      // the leases renewed, the names brought in fetched
        std::uint64_t sweep_from = 0;   // names brought in may be dropped from then on (a resync's grace)
    };
    Deadlines due_;
    std::uint64_t last_listing_ = 0;
    std::uint64_t last_change_ = 0;
    std::uint64_t unfollowed_sequences_ = 0;  // the sum look_unwatched last found
    std::optional<std::string> scan_cursor_;  // where a read of the names set goes on
    std::vector<std::size_t> scan_masters_;   // on a cluster, the masters that the read goes through
    std::size_t scan_master_ = 0;             // the one it reads now
    bool scan_more_ = false;             // a read of the names set must start again once this one ends
    std::size_t scan_rounds_ = 0;        // of the read under way, and the members it found
    std::size_t scan_members_ = 0;
    bool look_again_ = false;  // a region's write was under way at the last look
    bool said_most_held_ = false;
    bool missed_names_ = false;  // some were not brought in for want of room, or a slot moved: read again
    std::string last_failure_;
};

#endif
