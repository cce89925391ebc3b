// kestrum bridge: the names under the shared prefixes, carried between the
// bridges of several machines through one Redis server (docs/bridge.md has
// the design in full, protocol.h the keys, scripts and messages). This is
// the loop; loop.h lists its other parts.
#include "bridge/loop.h"

#include <algorithm>

#include "common/stop.h"

int Bridge::run() {
    catch_stop();
    say("sharing names under " + std::to_string(settings_.prefixes.size()) + " prefix(es) " +
        (sentinels_ ? "through the master \"" + settings_.master + "\" of the Sentinels"
                    : (settings_.cluster ? "on " : "through ") + server_named()) +
        (settings_.tls ? " over TLS" : "") + " as machine \"" + settings_.machine + "\"");
    while (!stop_requested()) {
        std::uint64_t now = microseconds_now();
        if (session_.attempt_due(now)) connect();
        if (exit_status_ >= 0) return exit_status_;
        // Cut off, with nothing answered for longer than the lease, counted
        // from the send of the last call answered (not from when a loss is
        // noticed): the texts brought in may be stale, as the other machines
        // have let this one's go by now too. A connection still up whose
        // reply owed first has been late as long is given up at the same
        // time (reply_timeout_ms); the resync of the next connect brings
        // back what is still held elsewhere.
        if (session_.cut_off(microseconds_now()) && brought_in_count() > 0) {
            say("cut off for longer than the lease: letting go of the names brought in");
            std::set<std::string> all;
            for (auto& [name, followed] : names_) {
                if (followed.brought_in) all.insert(name);
            }
            drop_brought_in(all);
        }

        std::vector<WaitedSocket> sockets = sockets_to_wait();
        std::size_t links = sockets.size();
        if (sentinels_) sentinels_->add_waits(sockets);
        Woken woken = watch_.wait(sockets, longest_wait(now));
        now = microseconds_now();
        // The Sentinels' news may give the links up and make new ones: it
        // is heard once the links have been served with what the wait found.
        if (sentinels_) sentinels_->serve(now, sockets, links);
        sockets.resize(links);
        serve_links(sockets);
        if (sentinels_) hear_sentinels();
        if (exit_status_ >= 0) return exit_status_;
        // Closes are told only of regions that a host here holds: its last
        // holder killed leaves the file in place, and a region shared with
        // the bridge lives on. Each listing costs the more, the more regions
        // the machine has, so listings keep their spacing.
        if (woken.regions_made_or_removed || woken.holder_may_have_gone)
            due_.listing = std::min(due_.listing, std::max(now + listing_delay_us, last_listing_ + listing_spacing_us));
        if (now >= due_.listing) list_local();
        // Where nothing tells of regions made or let go (Windows), holder
        // counts and the turn table do.
        if (!watch_.tells_of_changes() && now >= due_.holder_look) look_unwatched();
        look_at_sequences();
        // What the server refused is tried again a little later.
        if (!session_.refusing(now)) {
            send_changes();
            release_names();
        }
        if (session_.serving() && now >= due_.renewal) renew_leases();
        if (!to_drop_.empty()) {
            drop_brought_in(to_drop_);
            to_drop_.clear();
        }
        // What this turn queued goes out now, not after the next wait.
        if ((commands_ && (commands_->wants_to_send() || messages_->wants_to_send())) ||
            (cluster_ && cluster_->wants_to_send()))
            serve_links({});
    }
    // Let go: the names held here are released, so that the other machines
    // let go of them now rather than when the lease ends.
    for (auto& [name, followed] : names_) {
        if (followed.held_here) to_release_.insert(name);
    }
    release_names();
    // A bridge that stops frees its machine id at once, for the next one.
    if (session_.serving()) call({machine_claim(Script::unclaim)}, [](const std::vector<Reply>&) {});
    finish_calls();
    held_.let_go_all();
    say("stopped");
    return 0;
}


// Natively writes, regions made or removed and holders' closes wake the
// loop, and so do the links, so it waits for what falls due next: a
// listing, a renewal or a connect, the end of a wait after a refusal, of a
// reply's time or of the lease, and a look again at a region whose write
// was under way. Where the system tells nothing (Windows), or some region
// could not be watched, it looks at the sequences every 0.2 ms while they
// change and every 5 ms once still.
std::uint64_t Bridge::longest_wait(std::uint64_t now) const {
    if (!watch_.tells_of_changes()) return now - last_change_ < still_after_us ? busy_tick_us : still_tick_us;
    std::uint64_t due = look_again_ ? now + busy_tick_us : due_.listing;
    if (session_.serving()) due = std::min(due, due_.renewal);
    if (session_.down()) due = std::min(due, session_.next_attempt());
    if (commands_ && commands_->reply_deadline() != 0) due = std::min(due, commands_->reply_deadline());
    if (cluster_ && cluster_->reply_deadline() != 0) due = std::min(due, cluster_->reply_deadline());
    if (session_.refusing(now)) due = std::min(due, session_.refused_until());
    if (brought_in_count() > 0) due = std::min(due, session_.cut_off_at());
    if (sentinels_) due = std::min(due, sentinels_due());
    return due > now ? due - now : 0;
}

int run_bridge(const BridgeSettings& settings) {
    if (!start_network()) {
        say("the network cannot be used");
        return 1;
    }
    std::string fault;
    if (!allow_held_regions(settings.most_held, fault) || !serve_regions_alone(fault)) {
        say(fault);
        return 1;
    }
    return Bridge(settings).run();
}
