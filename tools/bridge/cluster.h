// The bridge's links to a Redis Cluster: one commands link and one messages
// link per master, the slot map that says which master serves each slot,
// the calls sent to the node of their keys' slot, and the redirects that
// put them right when the map is behind the cluster.
//
// A call is a list of commands whose handler runs once every command has
// its reply, as on one server; its commands go each to the node of its slot
// (an EVALSHA's first key), in the order of the call on each node, so that
// the commands of one name keep their order. A reply "MOVED SLOT NODE"
// gives the slot to NODE in the map, asks the whole map again, and sends the
// command there; "ASK SLOT NODE" sends it there once, after ASKING. A
// command redirected more than most_redirects times is answered with an
// error that says so, which the bridge takes as a refusal and tries again
// later. Calls are answered in the order their last replies come, which is
// the order they were sent only among calls to one node.
//
// The messages links subscribe to the sharded channel of every slot at the
// slot's master (one SSUBSCRIBE a slot). A slot that moves is followed: the
// old master pushes sunsubscribe, the channel is subscribed again where the
// map has the slot, and a node that no longer serves it answers MOVED with
// the new master, where the subscription goes then. Messages published while a slot
// was between subscriptions are lost, so once every such subscription is
// confirmed the bridge reads the names again (take_moved), at its next
// renewal; so too after an ASK, as the messages of a slot's names that
// already moved go out on a master where nobody subscribes to it yet.
//
// Any link lost, late or broken fails the whole, and the bridge connects
// anew: its stores carry the fence of the connection (protocol.cpp), so a
// store sent on a lost link must not be followed by others of the same
// fence. Nodes are never dropped while the links live, so node ids stay.
#ifndef KESTRUM_TOOLS_BRIDGE_CLUSTER_H
#define KESTRUM_TOOLS_BRIDGE_CLUSTER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_platform.h"
#include "bridge/slot_map.h"
#include "redis/redis_link.h"

inline constexpr unsigned most_redirects = 5;

using Answered = std::function<void(const std::vector<Reply>&)>;

class ClusterLinks {
public:
    // `greeting` goes first on every master's commands link (the login and
    // the scripts), `login` on every messages link; `channels` holds the
    // sharded channel of each slot.
    // Every link goes over TLS with `tls` unless it is null, each node's
    // certificate checked against the address the map gives for it.
    ClusterLinks(std::vector<Command> greeting, std::vector<Command> login, const std::vector<std::string>& channels,
                 const TlsContext* tls, int reply_timeout_ms);

    // The node that the map is learnt from (node 0): a commands link alone,
    // for the bridge's own first commands. False with `error` set when its
    // connect cannot start.
    bool open_seed(const Endpoint& seed, std::string& error);
    // The map from the seed's answer to CLUSTER SLOTS: the links to every
    // master are opened and greeted, and the seed's link closed.
    bool take_map(const Reply& reply, std::string& fault);

    struct Done {
        std::vector<Reply> replies;
        std::uint64_t sent_at = 0;
        bool judges_refusals = false;
        Answered answered;
    };
    // Sends each command to the node of its key, or, for a command with no
    // key, to `node` (by default the seed before the map, else the master
    // of slot 0).
    void call(const std::vector<Command>& commands, Answered answered, bool judges_refusals, int node = -1);
    // The masters' node ids, as the map has them now.
    std::vector<std::size_t> masters() const;
    // Subscribes every slot's channel at its master.
    void subscribe();

    // The links to wait on, and their service after the wait: false once one
    // failed (failure()).
    void add_sockets(std::vector<WaitedSocket>& sockets) const;
    bool serve(std::uint64_t now, const std::vector<WaitedSocket>& waited);
    bool wants_to_send() const;
    // The calls answered whole, in the order they were. False once none is
    // left or the links failed.
    bool next_done(Done& done);
    // The messages heard (changes, and the errors the bridge judges).
    bool next_message(Reply& message);
    // Whether, since this was last asked, a slot moved and its new
    // subscription is confirmed, or a command was answered ASK: the names
    // must be read again.
    bool take_moved();
    bool owes_replies() const { return !calls_.empty(); }
    // When the first reply owed on any link is late, or 0.
    std::uint64_t reply_deadline() const;
    const std::string& failure() const { return failure_; }

private:
    struct Sent {
        std::uint64_t call;  // 0: the greeting's, or an ASKING's, checked and dropped
        std::size_t index;
    };
    struct Node {
        Endpoint address;
        std::unique_ptr<RedisLink> commands;
        std::unique_ptr<RedisLink> messages;  // masters' only
        std::deque<Sent> sent;
    };
    struct Call {
        std::vector<Command> commands;
        std::vector<Reply> replies;
        std::vector<unsigned> redirects;
        std::size_t left = 0;
        Done done;
        bool internal = false;  // the links' own (the map asked again): its handler runs here
    };

    bool fail(std::string why);
    int node_of(const Endpoint& address);  // opened when new; -1 when it cannot be
    void send(std::uint64_t id, std::size_t index, std::size_t node, bool asking);
    bool take_reply(std::size_t node, Reply reply);
    void take_pushed(std::size_t node, Reply reply);
    void ask_map();
    bool map_taken(const Reply& reply, const Endpoint& asked);
    void follow_owners(int only = -1);

    const std::vector<Command> greeting_;
    const std::vector<Command> login_;
    const std::vector<std::string>& channels_;
    const TlsContext* const tls_;
    const int reply_timeout_ms_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::size_t> owner_;          // each slot's node, once the map is taken
    std::vector<int> subscribed_at_;          // each slot's subscribed node, -1 when none
    std::vector<bool> resubscribing_;         // moved, its new subscription not confirmed yet
    std::size_t resubscriptions_ = 0;
    bool subscribing_ = false;
    bool moved_ = false;
    bool map_asked_ = false;
    std::map<std::uint64_t, Call> calls_;
    std::uint64_t next_call_ = 1;
    std::deque<std::uint64_t> done_;
    std::deque<Reply> heard_;
    std::string failure_;
};

#endif
