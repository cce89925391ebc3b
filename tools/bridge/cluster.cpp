#include "bridge/cluster.h"

#include <algorithm>

#include "common/clock.h"

namespace {

// The slot of a command's keys: an EVALSHA's first key. -1 for a command
// with none, which goes where its caller says.
int slot_of_command(const Command& command) {
    if (command.size() < 4 || command[0] != "EVALSHA" || command[2] == "0") return -1;
    return key_slot(command[3]);
}

}  // namespace

ClusterLinks::ClusterLinks(std::vector<Command> greeting, std::vector<Command> login,
                           const std::vector<std::string>& channels, const TlsContext* tls, int reply_timeout_ms)
    : greeting_(std::move(greeting)),
      login_(std::move(login)),
      channels_(channels),
      tls_(tls),
      reply_timeout_ms_(reply_timeout_ms) {}

bool ClusterLinks::fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
}

bool ClusterLinks::open_seed(const Endpoint& seed, std::string& error) {
    auto node = std::make_unique<Node>();
    node->address = seed;
    node->commands = RedisLink::open(seed.host, seed.port, tls_, error, reply_timeout_ms_);
    if (!node->commands) return false;
    nodes_.push_back(std::move(node));
    return true;
}

// Node 0, the seed, is never one of the masters: its link is closed once the
// map is taken, whatever node it is.
int ClusterLinks::node_of(const Endpoint& address) {
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
        if (nodes_[i]->address == address) return static_cast<int>(i);
    }
    // Redirects may name nodes that no map named; they are bounded too.
    if (nodes_.size() > 2 * most_nodes) {
        fail("the cluster named more than " + std::to_string(2 * most_nodes) + " nodes");
        return -1;
    }
    auto node = std::make_unique<Node>();
    node->address = address;
    std::string error;
    node->commands = RedisLink::open(address.host, address.port, tls_, error, reply_timeout_ms_);
    if (node->commands) node->messages = RedisLink::open(address.host, address.port, tls_, error, reply_timeout_ms_);
    if (!node->messages) {
        fail("cannot reach the node " + address.named() + ": " + error);
        return -1;
    }
    // The greeting goes before anything else on the link, so every command
    // sent to the node finds the login done and the scripts loaded.
    node->commands->queue(greeting_);
    for (std::size_t i = 0; i < greeting_.size(); ++i) node->sent.push_back({0, i});
    node->messages->queue_unowed(login_);
    nodes_.push_back(std::move(node));
    return static_cast<int>(nodes_.size() - 1);
}

bool ClusterLinks::take_map(const Reply& reply, std::string& fault) {
    if (!map_taken(reply, nodes_[0]->address)) {
        fault = failure_;
        return false;
    }
    nodes_[0]->commands.reset();
    return true;
}

bool ClusterLinks::map_taken(const Reply& reply, const Endpoint& asked) {
    SlotMap map;
    std::string fault;
    if (!slot_map_of(reply, asked, map, fault)) return fail(fault);
    std::vector<std::size_t> ids;
    for (const Endpoint& address : map.masters) {
        int id = node_of(address);
        if (id < 0) return false;
        ids.push_back(static_cast<std::size_t>(id));
    }
    owner_.resize(slot_count);
    for (std::size_t slot = 0; slot < owner_.size(); ++slot) owner_[slot] = ids[map.owner[slot]];
    follow_owners();
    return true;
}

std::vector<std::size_t> ClusterLinks::masters() const {
    std::vector<std::size_t> ids;
    for (std::size_t id : owner_) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

void ClusterLinks::send(std::uint64_t id, std::size_t index, std::size_t node, bool asking) {
    Node& to = *nodes_[node];
    if (asking) {
        to.commands->queue({{"ASKING"}});
        to.sent.push_back({0, 0});
    }
    to.commands->queue({calls_[id].commands[index]});
    to.sent.push_back({id, index});
}

void ClusterLinks::call(const std::vector<Command>& commands, Answered answered, bool judges_refusals, int node) {
    if (commands.empty() || !failure_.empty()) return;
    std::uint64_t id = next_call_++;
    Call& call = calls_[id];
    call.commands = commands;
    call.replies.resize(commands.size());
    call.redirects.assign(commands.size(), 0);
    call.left = commands.size();
    call.done.sent_at = microseconds_now();
    call.done.judges_refusals = judges_refusals;
    call.done.answered = std::move(answered);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        int slot = slot_of_command(commands[i]);
        std::size_t to = 0;  // the seed, before the map
        if (slot >= 0 && !owner_.empty()) {
            to = owner_[static_cast<std::size_t>(slot)];
        } else if (node >= 0) {
            to = static_cast<std::size_t>(node);
        } else if (!owner_.empty()) {
            to = owner_[0];
        }
        send(id, i, to, false);
    }
}

// The map is asked again of a master that is up, once at a time.
void ClusterLinks::ask_map() {
    if (map_asked_ || owner_.empty()) return;
    std::size_t asked = masters()[0];
    map_asked_ = true;
    std::uint64_t id = next_call_++;
    Call& call = calls_[id];
    call.commands = {{"CLUSTER", "SLOTS"}};
    call.replies.resize(1);
    call.redirects.assign(1, 0);
    call.left = 1;
    call.internal = true;
    Endpoint address = nodes_[asked]->address;
    call.done.answered = [this, address](const std::vector<Reply>& replies) {
        map_asked_ = false;
        map_taken(replies[0], address);
    };
    send(id, 0, asked, false);
}

// Each slot whose channel is not subscribed at its master now is subscribed
// there, one SSUBSCRIBE a slot, as Redis wants one slot's channels a command:
// every slot (`only` -1), or one.
void ClusterLinks::follow_owners(int only) {
    if (!subscribing_) return;
    std::map<std::size_t, std::vector<Command>> subscriptions;
    std::size_t first = only < 0 ? 0 : static_cast<std::size_t>(only);
    std::size_t end = only < 0 ? owner_.size() : first + 1;
    for (std::size_t slot = first; slot < end; ++slot) {
        if (subscribed_at_[slot] == static_cast<int>(owner_[slot])) continue;
        if (!resubscribing_[slot]) ++resubscriptions_;
        resubscribing_[slot] = true;
        subscribed_at_[slot] = static_cast<int>(owner_[slot]);
        subscriptions[owner_[slot]].push_back({"SSUBSCRIBE", channels_[slot]});
    }
    for (const auto& [node, commands] : subscriptions) nodes_[node]->messages->queue_unowed(commands);
}

void ClusterLinks::subscribe() {
    subscribing_ = true;
    subscribed_at_.assign(slot_count, -1);
    resubscribing_.assign(slot_count, false);
    follow_owners();
    // The first subscription is no move: the bridge reads the names anyway.
    resubscribing_.assign(slot_count, false);
    resubscriptions_ = 0;
}

bool ClusterLinks::take_reply(std::size_t node, Reply reply) {
    Node& from = *nodes_[node];
    if (from.sent.empty()) return fail(from.address.named() + " sent a reply that no command asked for");
    Sent sent = from.sent.front();
    from.sent.pop_front();
    if (sent.call == 0) {
        if (reply.kind != Reply::Kind::error) return true;
        return fail("the node " + from.address.named() + " refused the bridge: " + reply.text.substr(0, 200));
    }
    auto found = calls_.find(sent.call);
    if (found == calls_.end()) return true;
    Call& call = found->second;
    Redirect redirect;
    if (reply.kind == Reply::Kind::error && redirect_of(reply.text, redirect)) {
        if (++call.redirects[sent.index] <= most_redirects) {
            int to = node_of(redirect.to);
            if (to < 0) return false;
            if (!redirect.ask && !owner_.empty()) {
                owner_[static_cast<std::size_t>(redirect.slot)] = static_cast<std::size_t>(to);
                follow_owners(redirect.slot);
                ask_map();
            }
            // A slot whose keys are moving: what its names' scripts publish
            // on the new master reaches no subscriber there yet.
            if (redirect.ask) moved_ = true;
            send(sent.call, sent.index, static_cast<std::size_t>(to), redirect.ask);
            return true;
        }
        reply.text = "the cluster redirected a command " + std::to_string(most_redirects) +
                     " times: " + reply.text;
    }
    call.replies[sent.index] = std::move(reply);
    if (--call.left == 0) done_.push_back(sent.call);
    return true;
}

// What a messages link receives besides the changes: the confirmations of
// subscriptions, the sunsubscribe that a master pushes when a slot leaves
// it, a MOVED for a subscription sent to a node that no longer serves the
// slot, and the login's answer. A slot that left is subscribed again where
// the map has it, which for a map behind the move is the node it left: that
// node's MOVED names the new master, and the subscription goes there. So a
// reshard of many slots costs a round trip a slot, not a map.
void ClusterLinks::take_pushed(std::size_t node, Reply reply) {
    const std::vector<Reply>& e = reply.elements;
    Redirect redirect;
    if (reply.kind == Reply::Kind::error && redirect_of(reply.text, redirect)) {
        int to = node_of(redirect.to);
        if (to < 0) return;
        owner_[static_cast<std::size_t>(redirect.slot)] = static_cast<std::size_t>(to);
        follow_owners(redirect.slot);
        return;
    }
    if (reply.kind == Reply::Kind::status) return;
    if (reply.kind == Reply::Kind::array && e.size() == 3 && e[0].is_string() && e[1].is_string() &&
        (e[0].text == "ssubscribe" || e[0].text == "sunsubscribe")) {
        auto slot = static_cast<std::size_t>(key_slot(e[1].text));
        if (subscribed_at_.empty() || subscribed_at_[slot] != static_cast<int>(node)) return;
        if (e[0].text == "sunsubscribe") {
            subscribed_at_[slot] = -1;
            follow_owners(static_cast<int>(slot));
        } else if (resubscribing_[slot]) {
            resubscribing_[slot] = false;
            if (--resubscriptions_ == 0) moved_ = true;
        }
        return;
    }
    heard_.push_back(std::move(reply));
}

void ClusterLinks::add_sockets(std::vector<WaitedSocket>& sockets) const {
    for (const auto& node : nodes_) {
        if (node->messages) sockets.push_back({node->messages->socket(), node->messages->signal(), node->messages->wants_to_send()});
        if (node->commands && (!node->sent.empty() || node->commands->wants_to_send()))
            sockets.push_back({node->commands->socket(), node->commands->signal(), node->commands->wants_to_send()});
    }
}

bool ClusterLinks::serve(std::uint64_t now, const std::vector<WaitedSocket>& waited) {
    auto readable = [&](const RedisLink& link) {
        return std::any_of(waited.begin(), waited.end(),
                           [&](const WaitedSocket& socket) { return socket.ready && socket.socket == link.socket(); });
    };
    // take_reply may open nodes: they are served from the next turn on.
    std::size_t count = nodes_.size();
    for (std::size_t i = 0; i < count && failure_.empty(); ++i) {
        Node& node = *nodes_[i];
        for (RedisLink* link : {node.commands.get(), node.messages.get()}) {
            if (link && !link->pump(now, readable(*link))) return fail(node.address.named() + ": " + link->failure());
        }
        Reply reply;
        while (node.commands && node.commands->take(reply)) {
            if (!take_reply(i, std::move(reply))) return false;
        }
        while (node.messages && node.messages->take(reply)) take_pushed(i, std::move(reply));
    }
    return failure_.empty();
}

bool ClusterLinks::wants_to_send() const {
    return std::any_of(nodes_.begin(), nodes_.end(), [](const std::unique_ptr<Node>& node) {
        return (node->commands && node->commands->wants_to_send()) || (node->messages && node->messages->wants_to_send());
    });
}

bool ClusterLinks::next_done(Done& done) {
    while (failure_.empty() && !done_.empty()) {
        auto found = calls_.find(done_.front());
        done_.pop_front();
        Call call = std::move(found->second);
        calls_.erase(found);
        if (call.internal) {
            call.done.answered(call.replies);
            continue;
        }
        done = std::move(call.done);
        done.replies = std::move(call.replies);
        return true;
    }
    return false;
}

bool ClusterLinks::next_message(Reply& message) {
    if (heard_.empty()) return false;
    message = std::move(heard_.front());
    heard_.pop_front();
    return true;
}

bool ClusterLinks::take_moved() {
    bool moved = moved_;
    moved_ = false;
    return moved;
}

std::uint64_t ClusterLinks::reply_deadline() const {
    std::uint64_t first = 0;
    for (const auto& node : nodes_) {
        std::uint64_t due = node->commands ? node->commands->reply_deadline() : 0;
        if (due != 0 && (first == 0 || due < first)) first = due;
    }
    return first;
}
