// kestrum bridge: the names under the shared prefixes, carried between the
// bridges of several machines through one Redis server (docs/bridge.md has
// the design in full, protocol.h the keys, scripts and messages). This is
// the loop; loop.h lists its other parts.
#include "bridge/loop.h"

#include <algorithm>

#include "common/stop.h"

int Bridge::run() {
    catch_stop();
    say("sharing names under " + std::to_string(settings_.prefixes.size()) + " prefix(es) through " + settings_.host +
        ":" + std::to_string(settings_.port) + " as machine \"" + settings_.machine + "\"");
    while (!stop_requested()) {
        std::uint64_t now = microseconds_now();
        if (!commands_ && session_.attempt_due(now)) {
            Connect result = connect();
            if (result == Connect::refused) return 1;
            now = microseconds_now();
            if (result == Connect::done) {
                say(session_.ever_connected() ? "connection to the server regained" : "connected to the server");
                session_.connected(now);
                list_local();
                resync();
                next_renewal_ = 0;
            } else {
                session_.failed(now);
            }
        }
        // Cut off, with nothing answered for longer than the lease, counted
        // from the send of the last call answered (not from when the loss
        // was noticed, which can take a reply's whole deadline): the texts
        // brought in may be stale, as the other machines have let this
        // one's go by now too. Only while cut off: the resync of the next
        // connect brings back what is still held elsewhere.
        if (!commands_ && session_.cut_off(microseconds_now()) && brought_in_count() > 0) {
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
        if (!session_.refusing(now)) {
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


int run_bridge(const BridgeSettings& settings) {
    if (!start_network()) {
        say("the network cannot be used");
        return 1;
    }
    return Bridge(settings).run();
}
