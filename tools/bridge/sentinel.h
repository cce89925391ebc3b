// The Sentinels that name the bridge's server (--sentinel, --master): the
// master's address asked of them in turn before each connect, and one link
// kept subscribed to `+switch-master`, so that a failover is heard at once.
// Each is a RedisLink pumped by the bridge's loop beside its own links;
// nothing here waits, and every reply owed has the link's time to come.
// What they say is handed to the bridge as news (master.cpp). Everything a
// Sentinel sends is outside input: an address is used only once it is a
// host without spaces or control bytes and a port from 1 to 65535.
#ifndef KESTRUM_TOOLS_BRIDGE_SENTINEL_H
#define KESTRUM_TOOLS_BRIDGE_SENTINEL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/bridge_platform.h"
#include "redis/redis_link.h"

// A subscription that failed is tried again on the next Sentinel, at most
// this often: one that was up and then lost moves on at once.
inline constexpr std::uint64_t resubscribe_spacing_us = 1000000;
// While the master cannot be reached, the Sentinels are asked again this
// often, beside the backoff's connects: a master that they moved is
// connected to at once, also before the Sentinel followed tells of it.
inline constexpr std::uint64_t master_look_us = 200000;
// The Sentinel followed is sent a PING this often, which must be answered
// within the link's time for a reply (redis_timeout_ms): a link that died
// unheard (a cut on the way) is found within 3 s, and the next Sentinel
// followed.
inline constexpr std::uint64_t sentinel_ping_us = 1000000;
// Where a Sentinel tells of failovers.
inline constexpr char switch_channel[] = "+switch-master";

// The checks of what a Sentinel or a server says (sentinel_checks.cpp):
// the reply to SENTINEL get-master-addr-by-name, two strings, host and port;
bool master_address_of(const Reply& reply, Endpoint& address);
// a +switch-master message ("NAME OLDHOST OLDPORT NEWHOST NEWPORT") for `master`;
bool switch_of(const Reply& message, const std::string& master, Endpoint& to);
// the reply to ROLE of a master.
bool is_master_role(const Reply& reply);

class Sentinels {
public:
    struct News {
        enum class Kind {
            found,       // a Sentinel named the master, asked by ask()
            none_found,  // every Sentinel failed, or none knows the master: `why` says
            refused,     // every Sentinel refused the login: `why` has the last one's words
            master_is,   // the master as a newly subscribed Sentinel names it
            moved,       // +switch-master: the Sentinels moved the master to `address`
        };
        Kind kind = Kind::none_found;
        Endpoint address;
        std::string why;
    };

    explicit Sentinels(const BridgeSettings& settings) : settings_(settings) {}

    // Asks the Sentinels in turn, from the one that answered last, for the
    // master's address; its answer comes as news.
    void ask();
    bool asking() const { return query_ != nullptr; }
    // Drops an ask under way (the master was heard of otherwise).
    void stop_asking() { query_.reset(); }

    // The links to wait on, appended to `sockets`, and then served with
    // what the wait found (their entries, in the order added).
    void add_waits(std::vector<WaitedSocket>& sockets) const;
    void serve(std::uint64_t now, const std::vector<WaitedSocket>& sockets, std::size_t first);
    // When the first of their deadlines falls: a reply owed, or the next
    // try of the subscription.
    std::uint64_t next_due() const;
    bool take(News& news);

    std::string named(std::size_t sentinel) const;

private:
    // A link to Sentinel `sentinel` with the login and the ask queued;
    // `owed` is set to the replies owed before the address (the login's).
    std::unique_ptr<RedisLink> open(std::size_t sentinel, std::size_t& owed, std::string& error) const;
    void ask_next(const std::string& why, bool login_refused);
    void serve_query(std::uint64_t now, bool readable);
    void subscribe(std::uint64_t now);
    void serve_subscription(std::uint64_t now, bool readable);
    void lose_subscription(const std::string& why, std::uint64_t now);

    const BridgeSettings& settings_;
    std::deque<News> news_;
    std::unique_ptr<RedisLink> query_;  // an ask under way
    std::size_t query_sentinel_ = 0;
    std::size_t query_owed_ = 0;
    std::size_t asked_ = 0;             // Sentinels asked in this round
    std::size_t refused_logins_ = 0;    // of them
    std::string reasons_;               // why those asked failed
    std::size_t answered_last_ = 0;     // the Sentinel asked first
    std::unique_ptr<RedisLink> subscription_;
    std::size_t subscribed_sentinel_ = 0;
    std::size_t subscription_owed_ = 0;
    bool address_taken_ = false;        // the subscribed Sentinel named the master
    bool subscribed_ = false;           // and confirmed the subscription
    std::uint64_t next_subscription_ = 0;
    std::uint64_t next_ping_ = 0;
    std::string last_said_;
};

#endif
