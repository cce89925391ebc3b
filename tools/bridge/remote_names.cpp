// The server's side of the shared names: what is put right after each
// connect, stores, releases, renewals and fetches, and the messages of the
// other bridges' changes.
#include "bridge/loop.h"

#include <algorithm>

#include "common/stop.h"

// After every connect: what the server may have missed or lost (its data,
// messages while the bridge was away) is put right. Versions start again,
// since a server that lost its data counts them from 1 again.
void Bridge::resync() {
    // A region brought in that a host here holds too has its lease renewed at
    // the first renewal, which stores its text only where the server lost it.
    std::vector<std::string> brought_in;
    for (auto& [name, followed] : names_) {
        followed.version = 0;
        if (followed.held_here && !followed.brought_in) to_send_.insert(name);
        if (followed.brought_in) brought_in.push_back(name);
    }
    send_changes();
    // Names whose holders have not yet stored them again are not dropped
    // until they have had half a lease to do so.
    due_.sweep_from = microseconds_now() + settings_.lease.half_us();
    fetch(brought_in);
    start_scan();
}

void Bridge::start_scan() {
    // A read under way goes on; another starts once it ends.
    if (scan_cursor_) {
        scan_more_ = true;
        return;
    }
    scan_cursor_ = "0";
    scan_rounds_ = scan_members_ = 0;
    if (cluster_) {
        scan_masters_ = cluster_->masters();
        scan_master_ = 0;
    }
    scan_next();
}

// The next round of the read of the namespace's names set, within the
// bounds of loop.h: each round fetches the shared names it found, and the
// session is resynced once the read ends. A cluster keeps no names set: the
// text keys are scanned for on each master in turn, within the same bounds
// in all.
void Bridge::scan_next() {
    Command scan = {"SSCAN", names_key(settings_.name_space), *scan_cursor_, "COUNT", "1000"};
    if (cluster_) scan = {"SCAN", *scan_cursor_, "MATCH", text_key_pattern(settings_.name_space), "COUNT", "1000"};
    int node = cluster_ ? static_cast<int>(scan_masters_[scan_master_]) : -1;
    call({scan},
         [this](const std::vector<Reply>& replies) {
             const Reply& reply = replies[0];
             if (reply.kind != Reply::Kind::array || reply.elements.size() != 2 || !reply.elements[0].is_string() ||
                 reply.elements[1].kind != Reply::Kind::array) {
                 scan_cursor_.reset();
             } else {
                 *scan_cursor_ = reply.elements[0].text;
                 std::vector<std::string> found;
                 for (const Reply& member : reply.elements[1].elements) {
                     ++scan_members_;
                     std::string name;
                     bool named = member.is_string() &&
                                  (settings_.cluster ? name_of_text_key(settings_.name_space, member.text, name)
                                                     : name_of_member(member.text, name));
                     if (named && shared(name)) found.push_back(name);
                 }
                 fetch(found);
                 // On a cluster, the next master's read starts from cursor 0
                 // where one ends.
                 bool more = *scan_cursor_ != "0" || (cluster_ && ++scan_master_ < scan_masters_.size());
                 if (!more || ++scan_rounds_ >= most_scan_rounds || scan_members_ >= most_scanned) scan_cursor_.reset();
             }
             // A bridge that is stopping only waits for its releases.
             if (scan_cursor_ && !stop_requested()) return scan_next();
             session_.resynced();
             if (scan_more_) {
                 scan_more_ = false;
                 start_scan();
             }
         },
         false, node);
}

// Every local change not yet stored goes out now, all in one pipeline. A
// name changed again while its store is under way waits until that store is
// answered, and then goes with its text of then: the changes of a name are
// coalesced while the server is slow, so that what waits for it is at most
// one text a name, and the server's writes for one name keep their order.
void Bridge::send_changes() {
    if (!session_.serving() || to_send_.empty()) return;
    std::vector<std::string> sent;
    std::vector<Command> stores;
    for (auto it = to_send_.begin(); it != to_send_.end();) {
        const std::string& name = *it;
        auto found = names_.find(name);
        if (found == names_.end()) {
            it = to_send_.erase(it);
            continue;
        }
        if (storing_.count(name) != 0) {
            ++it;
            continue;
        }
        Followed& followed = found->second;
        // A text read under the sequence that the turn still shows is the
        // region's text now; any other is read again, as it may be older.
        bool fresh = followed.turn != nullptr &&
                     followed.turn->sequence.load(std::memory_order_acquire) == followed.seen_sequence;
        std::string text;
        if (!fresh && read_local(name, text) == kestrum::Read::done) followed.text = text;
        if (followed.text.empty()) {
            ++it;
            continue;
        }
        std::size_t capacity = std::clamp<std::size_t>(followed.capacity, followed.text.size() + 1, largest_region);
        Command store = script(Script::store, name);
        store.insert(store.end(), {settings_.machine, followed.text, std::to_string(capacity),
                                   followed.held_here ? renewed_lease() : "0", channel_for(name),
                                   message_for(name), fence_});
        stores.push_back(std::move(store));
        sent.push_back(name);
        storing_.insert(name);
        it = to_send_.erase(it);
    }
    call(stores, [this, sent](const std::vector<Reply>& replies) { stored(sent, replies); });
}

void Bridge::stored(const std::vector<std::string>& names, const std::vector<Reply>& replies) {
    std::vector<std::string> fetched_again;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        storing_.erase(name);
        if (fetch_when_stored_.erase(name) != 0) fetched_again.push_back(name);
        auto found = names_.find(name);
        if (found == names_.end()) continue;
        // A store that the server refused (it is loading its data, say) is
        // made again later.
        if (replies[i].kind == Reply::Kind::error) {
            to_send_.insert(name);
            continue;
        }
        // Refused as fenced off (protocol.cpp): the server took a store of
        // this machine's from a later connection, which only another bridge
        // that calls itself this machine can have made, or a server whose
        // clock went back.
        if (replies[i].kind == Reply::Kind::integer && replies[i].integer == 0)
            say_new_failure("fenced off", "the server holds a later store of " + shown(name) + " from machine \"" +
                                              settings_.machine + "\": does another bridge use that id?");
        if (replies[i].kind == Reply::Kind::integer && replies[i].integer > 0)
            found->second.version = std::max(found->second.version, static_cast<unsigned long long>(replies[i].integer));
    }
    fetch(fetched_again);
}

void Bridge::release_names() {
    if (!session_.serving() || to_release_.empty()) return;
    std::vector<std::string> released(to_release_.begin(), to_release_.end());
    std::vector<Command> releases;
    for (const std::string& name : released) {
        Command release = script(Script::release, name);
        release.insert(release.end(), {settings_.machine, channel_for(name), message_for(name)});
        releases.push_back(std::move(release));
        ++releasing_[name];
    }
    to_release_.clear();
    call(releases, [this, released](const std::vector<Reply>& replies) {
        // Each name let go here is looked at now, not at the next sweep: a
        // region brought in that a host here held as well may now be held
        // by nobody else, and a name that hosts here no longer hold may
        // still be held on another machine, whose text then comes back here
        // (under Wine a listing can still find, for a moment, a region whose
        // last holder was killed).
        std::vector<std::string> let_go;
        for (std::size_t i = 0; i < released.size(); ++i) {
            const std::string& name = released[i];
            if (--releasing_[name] == 0) releasing_.erase(name);
            if (replies[i].kind == Reply::Kind::error) {
                auto found = names_.find(name);
                if (found == names_.end() || !found->second.held_here) to_release_.insert(name);
                continue;
            }
            let_go.push_back(name);
        }
        fetch(let_go);
    });
}

// Every quarter of a lease: the leases of the names held here are renewed
// (bridge.h, Lease); names that the server lost are stored again. Names brought in are fetched, which lets go of
// those whose holders' leases ended. All go in one pipeline, behind the
// claim's renewal, which gives the links up if another bridge took the id.
void Bridge::renew_leases() {
    std::uint64_t now = microseconds_now();
    due_.renewal = now + settings_.lease.quarter_us();
    call({machine_claim(Script::claim)}, [this](const std::vector<Reply>& replies) { judge_claim(replies[0]); });
    std::vector<std::string> renewed, brought_in;
    std::vector<Command> holds;
    for (auto& [name, followed] : names_) {
        // A name whose text is too long to cross was let go of, and stays so.
        if (followed.held_here && !followed.too_long) {
            Command hold = script(Script::hold, name);
            hold.insert(hold.end(), {settings_.machine, renewed_lease()});
            holds.push_back(std::move(hold));
            renewed.push_back(name);
        }
        if (followed.brought_in && !followed.held_here) brought_in.push_back(name);
    }
    call(holds, [this, renewed](const std::vector<Reply>& replies) {
        for (std::size_t i = 0; i < renewed.size(); ++i) {
            if (replies[i].kind == Reply::Kind::integer && replies[i].integer == 0) to_send_.insert(renewed[i]);
        }
        send_changes();
    });
    if (now >= due_.sweep_from) fetch(brought_in);
    // Names passed over while the bridge held its most are looked for again
    // once there is room.
    if (missed_names_ && brought_in_count() < settings_.most_held) {
        missed_names_ = false;
        said_most_held_ = false;
        start_scan();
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
    call(fetches, [this, names](const std::vector<Reply>& replies) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            Remote remote;
            if (remote_of(replies[i], remote)) {
                apply(names[i], remote);
            } else if (replies[i].kind == Reply::Kind::error) {
                // Looked for again at the next renewal.
                missed_names_ = true;
            }
        }
    });
}

std::size_t Bridge::brought_in_count() const { return held_.count(); }

// A name's state on the server, made this machine's (reconciler.h has the
// rules).
void Bridge::apply(const std::string& name, const Remote& remote) {
    if (!shared(name)) return;
    // A store of this machine's for the name is under way, and the server
    // may order it before or after this text: which one is last is known
    // once it is answered, when the name is fetched again (stored).
    if (storing_.count(name) != 0) {
        fetch_when_stored_.insert(name);
        return;
    }
    auto found = names_.find(name);
    Standing standing;
    if (found != names_.end())
        standing = {found->second.brought_in, found->second.held_here, found->second.version, found->second.text};
    Circumstances around = {settings_.machine, microseconds_now() >= due_.sweep_from, brought_in_count(),
                            settings_.most_held};
    switch (judge(found != names_.end() ? &standing : nullptr, remote, around)) {
        case Verdict::ignore: return;
        case Verdict::drop:
            to_drop_.insert(name);
            return;
        case Verdict::no_room:
            if (!said_most_held_)
                say("already holds " + std::to_string(settings_.most_held) + " names: " + shown(name) +
                    " and any more are not brought in");
            said_most_held_ = true;
            missed_names_ = true;
            return;
        case Verdict::renumber:
            to_drop_.erase(name);
            found->second.version = remote.version;
            return;
        case Verdict::take: break;
    }
    Followed& followed = names_[name];
    to_drop_.erase(name);
    if (followed.capacity == 0) followed.capacity = remote.capacity;
    std::string fault;
    kestrum::Stored stored = store_here(name, followed, remote.text, fault);
    if (stored == kestrum::Stored::written_since) {
        // A write here that the server has not had yet is ordered after this
        // text, so it is the last: it stays, and goes out as it is. With none,
        // other regions of the slot kept moving the sequence: the name is
        // fetched again at the next renewal.
        if (to_send_.count(name) != 0) {
            followed.version = remote.version;
        } else {
            missed_names_ = true;
        }
        return;
    }
    followed.version = remote.version;
    if (stored != kestrum::Stored::done) {
        say("cannot store " + shown(name) + " here: " + fault);
        return;
    }
    followed.brought_in = true;
    followed.text = remote.text;
    // What the region holds now is this text, whoever wrote last.
    to_send_.erase(name);
}

namespace {

// How often a text from elsewhere is stored again after another region of
// the same turn slot moved the sequence under it.
constexpr int store_tries = 4;

}  // namespace

// Stores a text from elsewhere into the region of `name` here, but never
// over a write of a host's that the bridge has not seen: the region is
// looked at first, and then stored into only while its turn's sequence is
// still the one looked at (a compare-and-store under the turn). A name the
// bridge does not follow here yet has no sequence seen, and is stored as it
// is. written_since: a host's write is queued instead (to_send_), or, when
// none, the sequence moved for other regions of its slot on every try.
kestrum::Stored Bridge::store_here(const std::string& name, Followed& followed, const std::string& text,
                                   std::string& fault) {
    kestrum::Stored stored = kestrum::Stored::written_since;
    for (int tries = 0; tries < store_tries && stored == kestrum::Stored::written_since; ++tries) {
        std::optional<std::uint64_t> seen;
        if (followed.brought_in || followed.held_here) {
            look_at(name, followed);
            if (to_send_.count(name) != 0) return kestrum::Stored::written_since;
            if (followed.turn != nullptr) seen = followed.seen_sequence;
        }
        stored = held_.store(name, text, followed.capacity, seen, fault);
    }
    return stored;
}

// Messages name the names that changed; each is fetched once, however many
// messages named it, so that a burst of changes costs one fetch a name. The
// link's other replies (to the login and the subscription) are no changes;
// an error among them is a refused login or subscription, which would leave
// this bridge hearing nothing.
void Bridge::take_messages() {
    Heard heard;
    Reply message;
    while (next_message(message)) {
        if (message.kind == Reply::Kind::error)
            return lose("the server refused the subscription: " + message.text.substr(0, 200));
        Change change;
        if (session_.serving() && change_of(message, change) && shared(change.name))
            hear(change, settings_.machine, heard);
    }
    for (const auto& [name, remote] : heard.written) apply(name, remote);
    // A name let go somewhere may be held by nobody now: the server tells.
    fetch(std::vector<std::string>(heard.let_go.begin(), heard.let_go.end()));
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
    due_.listing = microseconds_now();
}

