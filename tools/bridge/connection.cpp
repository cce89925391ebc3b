// The bridge's side of the server: connecting, loading the scripts,
// claiming the machine id, and the calls, queued and answered in order.
#include "bridge/loop.h"

#include <algorithm>

#include "redis/key_slot.h"

namespace {

// A reply owed has half a lease to come whole, and at least the link's own
// time. Half a lease, so that a connection that died unheard (a NAT that
// forgot it, a cut) is given up, and a new one renews the leases, before
// they end elsewhere: a renewal a quarter of a lease late, given up half a
// lease after that, is still within the three quarters it renewed. The
// longer the lease, the longer a server may be slow for a while (paused,
// or busy saving) before it is given up and called again.
int reply_timeout_ms(const Lease& lease) {
    return static_cast<int>(std::max<std::uint64_t>(lease.half_us() / 1000, redis_timeout_ms));
}

}  // namespace

// On a cluster the names set would sit in another slot: the scripts are
// given the name's two keys alone, and keep no set (protocol.cpp).
Command Bridge::script(Script which, const std::string& name) const {
    Command command = {"EVALSHA", script_digests_[static_cast<int>(which)], settings_.cluster ? "2" : "3",
                       text_key(settings_.name_space, name), holders_key(settings_.name_space, name)};
    if (!settings_.cluster) command.push_back(names_key(settings_.name_space));
    return command;
}

const std::string& Bridge::channel_for(const std::string& name) const {
    if (!settings_.cluster) return channel_;
    return slot_channels_[static_cast<std::size_t>(key_slot(text_key(settings_.name_space, name)))];
}

Command Bridge::login() const {
    Command login = {"AUTH", settings_.user, settings_.password};
    if (settings_.user.empty()) login.erase(login.begin() + 1);
    return login;
}

// One server: the commands link and the messages link. A cluster: the seed
// asked this time, each in turn; the masters' links follow its map.
bool Bridge::open_links(std::string& error) {
    int timeout_ms = reply_timeout_ms(settings_.lease);
    if (settings_.cluster) {
        std::vector<Command> greeting, login_alone;
        if (settings_.logs_in) greeting = login_alone = {login()};
        for (int i = 0; i < script_count; ++i)
            greeting.push_back({"SCRIPT", "LOAD", script_body(static_cast<Script>(i))});
        const Endpoint& seed = settings_.seeds[next_seed_++ % settings_.seeds.size()];
        auto links =
            std::make_unique<ClusterLinks>(greeting, login_alone, slot_channels_, settings_.tls.get(), timeout_ms);
        if (!links->open_seed(seed, error)) {
            error = seed.named() + ": " + error;
            return false;
        }
        cluster_ = std::move(links);
        return true;
    }
    const TlsContext* tls = settings_.tls.get();
    auto commands = RedisLink::open(server_.host, server_.port, tls, error, timeout_ms);
    auto messages = commands ? RedisLink::open(server_.host, server_.port, tls, error, timeout_ms) : nullptr;
    if (!messages) return false;
    commands_ = std::move(commands);
    messages_ = std::move(messages);
    return true;
}

// Starts both links' connects, and queues the login, the scripts and the
// fence at once, to go as each connect ends; their answers, in order, bring
// the claim of the machine id, whose answer makes the session's next state
// (claimed). Nothing here waits: only the host's name is looked up at once.
void Bridge::connect() {
    // With Sentinels, the master is asked of them first (master.cpp).
    if (sentinels_ && !master_known()) return;
    std::string error;
    if (!open_links(error)) {
        say_new_failure(error, "cannot reach " + server_named() + ": " + error);
        session_.failed(microseconds_now());
        return;
    }
    session_.connecting(microseconds_now());
    // The login is queued before the connect has ended, and goes only once
    // it has: over TLS, once the server's certificate passed its check
    // (RedisLink's send_queued), so a password never reaches a server that
    // failed it.
    if (settings_.logs_in) {
        // The subscription's link logs in too; a refusal there shows in
        // what it receives (take_messages). On a cluster, every master's
        // links log in as they open (ClusterLinks).
        if (messages_) messages_->queue_unowed({login()});
        call({login()}, [this](const std::vector<Reply>& replies) {
            // The server's words say why; they never hold the password.
            if (replies[0].kind != Reply::Kind::error) return;
            say("the server refused the login: " + replies[0].text.substr(0, 200));
            exit_status_ = 1;
            give_up();
        }, true);
    }
    if (sentinels_) check_role();
    // The scripts are loaded once a connection, and then called by digest.
    // The connection's fence comes before any store of it is sent.
    std::vector<Command> loads;
    for (int i = 0; i < script_count; ++i) loads.push_back({"SCRIPT", "LOAD", script_body(static_cast<Script>(i))});
    loads.push_back({"TIME"});
    // A cluster's seed tells the slot map too.
    if (cluster_) loads.push_back({"CLUSTER", "SLOTS"});
    call(loads, [this](const std::vector<Reply>& replies) {
        for (int i = 0; i < script_count; ++i) {
            const Reply& reply = replies[static_cast<std::size_t>(i)];
            // A server that wants a login when none was given wants it of
            // every connect: the bridge ends, as for a refused login.
            if (reply.kind == Reply::Kind::error && !settings_.logs_in && reply.text.compare(0, 6, "NOAUTH") == 0) {
                say("the server wants a login (--user and --password-file): " + reply.text.substr(0, 200));
                exit_status_ = 1;
                return give_up();
            }
            if (!reply.is_string() || !is_script_digest(reply.text)) {
                std::string error = "the server did not load the scripts";
                if (reply.kind == Reply::Kind::error) error += ": " + reply.text.substr(0, 200);
                say_new_failure(error, error);
                return give_up();
            }
            script_digests_[i] = reply.text;
        }
        if (!fence_of(replies[script_count], fence_)) {
            say_new_failure("no time", "the server did not tell its time");
            return give_up();
        }
        // A map that cannot be used is asked again at the next connect.
        std::string fault;
        if (cluster_ && !cluster_->take_map(replies[script_count + 1], fault)) {
            say_new_failure(fault, fault);
            return give_up();
        }
        // The claim goes by digest, so it waits for the scripts.
        call({machine_claim(Script::claim)}, [this](const std::vector<Reply>& claim) { claimed(claim); }, true);
    }, true);
}

// The machine id is ours: the names are read again, and the other bridges'
// changes heard from now on.
void Bridge::claimed(const std::vector<Reply>& replies) {
    MachineClaim found;
    if (!claim_of(replies[0], found)) {
        std::string error = "the server did not answer the claim of the machine id";
        if (replies[0].kind == Reply::Kind::error) error += ": " + replies[0].text.substr(0, 200);
        say_new_failure(error, error);
        return give_up();
    }
    std::uint64_t now = microseconds_now();
    const std::string id = "the machine id \"" + settings_.machine + "\"";
    if (!found.ours) {
        // Another token's claim may be a killed bridge's, which ends with
        // its lease, so it is waited out. One still there after a whole
        // lease, and after the time it had left when first seen, was
        // renewed meanwhile: another live bridge uses the id, and as two
        // machines of one id never see each other's names, this one gives up.
        if (claim_wait_ends_ == 0) {
            // Whatever the server says is left, a wait ends within the longest lease.
            long long left_ms = std::min<long long>(found.left_ms, longest_lease_seconds * 1000ll);
            claim_wait_ends_ = now + std::max<std::uint64_t>(settings_.lease.whole_us(), (left_ms + 1) * 1000ull);
            say(id + " is claimed by another bridge: waiting for its claim to end");
        }
        if (now >= claim_wait_ends_) {
            say(id + " is in use by another live bridge, which renews its claim: give each machine its own --machine");
            exit_status_ = 1;
        }
        return give_up();
    }
    claim_wait_ends_ = 0;
    if (cluster_) {
        cluster_->subscribe();
    } else {
        messages_->queue_unowed({{"SUBSCRIBE", channel_}});
    }
    last_failure_.clear();
    say(session_.ever_connected() ? "connection to the server regained" : "connected to the server");
    session_.claimed();
    list_local();
    resync();
    due_.renewal = 0;
}

Command Bridge::machine_claim(Script which) const {
    Command command = {"EVALSHA", script_digests_[static_cast<int>(which)], "1",
                       machine_key(settings_.name_space, settings_.machine), claim_token_};
    // A claim lasts as long as the leases of the names, and is renewed with them.
    if (which == Script::claim) command.push_back(renewed_lease());
    return command;
}

// A renewed claim found another's: the claim was lost while this bridge
// could not renew it (cut off, or held up), and another bridge took the id.
// This one stops using it, and its next connect waits that claim out or
// gives up. An answer of no known shape is a refusal, tried at the next
// renewal.
void Bridge::judge_claim(const Reply& reply) {
    MachineClaim found;
    if (claim_of(reply, found) && !found.ours) lose("the machine id was claimed by another bridge");
}

// A connection lost before its claim was answered is said once for each
// new reason, so that a server that keeps failing the same way is said once.
void Bridge::lose(const std::string& why) {
    if (session_.serving()) {
        say("connection to the server lost: " + why);
    } else {
        say_new_failure(why, "cannot reach " + server_named() + ": " + why);
    }
    give_up();
}

// The links are dropped with every call not answered yet; what those were
// to store or release is sent again on the next connection.
void Bridge::give_up() {
    put_back_unanswered();
    pending_.clear();
    commands_.reset();
    messages_.reset();
    cluster_.reset();
    scan_cursor_.reset();
    scan_more_ = false;
    session_.failed(microseconds_now());
}

void Bridge::put_back_unanswered() {
    for (const std::string& name : storing_) {
        if (names_.count(name) != 0) to_send_.insert(name);
    }
    for (const auto& [name, count] : releasing_) {
        auto found = names_.find(name);
        if (found == names_.end() || !found->second.held_here) to_release_.insert(name);
    }
    storing_.clear();
    releasing_.clear();
    // The next connect's resync fetches every name anyway.
    fetch_when_stored_.clear();
}

void Bridge::call(const std::vector<Command>& commands, Answered answered, bool judges_refusals, int node) {
    if (cluster_) return cluster_->call(commands, std::move(answered), judges_refusals, node);
    if (!commands_ || commands.empty()) return;
    commands_->queue(commands);
    pending_.push_back({commands.size(), microseconds_now(), judges_refusals, std::move(answered)});
}

// Moves what the links can move, reading those that the wait found ready
// (`waited`: the messages link, then the commands link if it was waited
// on), and hands each call whose replies have all come to its handler, in
// the order the calls were sent. A handler may send more calls, or give the
// links up.
void Bridge::serve_links(const std::vector<WaitedSocket>& waited) {
    std::uint64_t now = microseconds_now();
    if (cluster_) {
        if (!cluster_->serve(now, waited)) return lose(cluster_->failure());
        ClusterLinks::Done done;
        while (cluster_ && cluster_->next_done(done)) {
            if (done.judges_refusals || answered_well(done.replies, done.sent_at)) done.answered(done.replies);
        }
        if (cluster_ && !cluster_->failure().empty()) return lose(cluster_->failure());
        if (cluster_) take_messages();
        // A slot that moved may have had changes while its channel was
        // between masters: the names are read again at the next renewal,
        // which fetches those brought in anyway. So a reshard of many slots,
        // each a move of its own, costs one read a quarter of a lease.
        if (cluster_ && cluster_->take_moved()) missed_names_ = true;
        return;
    }
    bool messages_ready = !waited.empty() && waited[0].ready;
    bool commands_ready = waited.size() > 1 && waited[1].ready;
    if (commands_ && !commands_->pump(now, commands_ready)) return lose(commands_->failure());
    if (messages_ && !messages_->pump(now, messages_ready)) return lose(messages_->failure());
    while (commands_ && !pending_.empty() && commands_->ready() >= pending_.front().replies) {
        PendingCall done = std::move(pending_.front());
        pending_.pop_front();
        std::vector<Reply> replies(done.replies);
        for (Reply& reply : replies) commands_->take(reply);
        if (done.judges_refusals || answered_well(replies, done.sent_at)) done.answered(replies);
    }
    if (messages_ && messages_->ready() > 0) take_messages();
}

bool Bridge::answered_well(const std::vector<Reply>& replies, std::uint64_t sent_at) {
    bool refused = false;
    for (const Reply& reply : replies) {
        // A server that refuses a script (no permission, out of memory,
        // still loading) is faulty, not gone: said, and tried again later.
        if (reply.kind != Reply::Kind::error) continue;
        // A master that the Sentinels made a replica: they are asked again.
        if (no_longer_master(reply)) {
            lose("the server is no master now: " + reply.text.substr(0, 200));
            return false;
        }
        // A server that started again without our scripts: they are loaded
        // again with the next connection.
        if (reply.text.compare(0, 8, "NOSCRIPT") == 0) {
            lose("the server lost the bridge's scripts");
            return false;
        }
        refused = true;
        say_new_failure(reply.text, "the server refused a command: " + reply.text.substr(0, 200));
    }
    if (refused) {
        session_.refused(microseconds_now());
    } else {
        session_.answered(sent_at);
    }
    return true;
}

// Before the bridge ends: the calls sent are given the time of one reply to
// be answered, so that its releases and the end of its claim reach the
// server.
void Bridge::finish_calls() {
    std::uint64_t until = microseconds_now() + redis_timeout_ms * 1000ull;
    while (session_.serving() && (cluster_ ? cluster_->owes_replies() : !pending_.empty()) &&
           microseconds_now() < until) {
        std::vector<WaitedSocket> sockets = sockets_to_wait();
        watch_.wait(sockets, 10000);
        serve_links(sockets);
    }
}

// The messages link first, then the commands link while it owes replies or
// has more to send (serve_links reads them in this order): a server that
// closes an idle one is found at the next call, and under Wine each socket
// waited on costs its round trips to the wineserver at every turn.
std::vector<WaitedSocket> Bridge::sockets_to_wait() const {
    std::vector<WaitedSocket> sockets;
    if (cluster_) cluster_->add_sockets(sockets);
    if (messages_) sockets.push_back({messages_->socket(), messages_->signal(), messages_->wants_to_send()});
    if (commands_ && (!pending_.empty() || commands_->wants_to_send()))
        sockets.push_back({commands_->socket(), commands_->signal(), commands_->wants_to_send()});
    return sockets;
}

bool Bridge::next_message(Reply& message) {
    if (cluster_) return cluster_->next_message(message);
    return messages_ && messages_->take(message);
}
