// This machine's side of the shared names: which regions hosts here hold,
// and which of them were written.
#include "bridge/loop.h"

#include <algorithm>
#include <set>

#include "platform/listing.h"

namespace {

// A live region of this machine: its name, and the bytes a text and its zero
// may take.
struct LocalRegion {
    std::string name;
    std::size_t capacity;
};

// Every live region of this user (natively) or session (Windows), as
// `kestrum list` shows them, but with no holders counted. False when they
// cannot be enumerated.
bool list_local_regions(std::vector<LocalRegion>& regions) {
    return kestrum::platform::list_regions_uncounted(
        [](const kestrum::platform::ListedRegion& region, void* context) {
            static_cast<std::vector<LocalRegion>*>(context)->push_back(
                {std::string(region.name.text, region.name.length), region.capacity});
        },
        &regions);
}

}  // namespace

bool Bridge::shared(const std::string& name) const {
    return std::any_of(settings_.prefixes.begin(), settings_.prefixes.end(),
                       [&](const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; });
}

// A region that the bridge holds is read through its own handle, with no
// open, map, unmap and close of it (on Windows a round trip each).
kestrum::Read Bridge::read_local(const std::string& name, std::string& text) {
    kestrum::Read result = held_.handle_of(name) != kestrum::platform::no_region
                               ? held_.read(name, buffer_.data(), buffer_.size())
                               : kestrum::read_text(kestrum::name_of(name.c_str(), name.size()), buffer_.data(), buffer_.size());
    if (result == kestrum::Read::done) text.assign(buffer_.data());
    auto found = names_.find(name);
    if (found == names_.end()) return result;
    // A text that outgrows what crosses is let go of elsewhere, so that the
    // other machines do not keep the old one; once it fits again, it crosses
    // again (its text, forgotten here, differs from the next one read).
    Followed& followed = found->second;
    if (result == kestrum::Read::too_small && !followed.too_long) {
        followed.too_long = true;
        // Only a text that was shared has anything to let go of elsewhere.
        if (followed.held_here && !followed.text.empty()) to_release_.insert(name);
        followed.text.clear();
        say(shown(name) + " holds a text longer than " + std::to_string(longest_text) +
            " bytes: not shared, and let go of elsewhere");
    } else if (result == kestrum::Read::done && followed.too_long) {
        followed.too_long = false;
        to_release_.erase(name);
    }
    return result;
}

// Which shared names processes of this machine hold. A listed region that
// the bridge does not hold is held by some host: the listing shows only held
// regions. Of one that the bridge holds, its holder count tells
// (look_at_holders). Where only a holder can tell when a host lets go
// (Windows), the bridge joins every shared region that it finds, so that
// its holder count tells of it from then on.
void Bridge::list_local() {
    // The closes of the regions held here are watched again before any is
    // looked at, so that a holder gone after its look is told.
    bool closes = watch_.closes_told();
    if (closes) follow_regions();
    std::vector<LocalRegion> listed;
    if (!list_local_regions(listed)) {
        due_.listing = microseconds_now() + listing_spacing_us;
        return;
    }
    for (auto& [name, followed] : names_) followed.listed = false;
    for (const LocalRegion& region : listed) {
        if (!shared(region.name)) continue;
        bool held = held_.join(region.name);
        Followed& followed = names_[region.name];
        followed.listed = true;
        followed.capacity = std::min(region.capacity, largest_region);
        if (!held) note_holders(region.name, followed, true);
    }
    look_at_holders(true);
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
        if (!followed.listed && !followed.brought_in && held_.handle_of(it->first) == kestrum::platform::no_region) {
            to_send_.erase(it->first);
            it = names_.erase(it);
        } else {
            ++it;
        }
    }
    // A region held here whose closes were not watched yet may have lost its
    // holder between its look and now, and a close is told before the
    // kernel drops the closer's lock, so this listing may still have counted
    // a holder whose close was just told: in both cases the next listing
    // comes soon. Otherwise the events tell all but a host that joins a
    // region brought in and never writes it, which the backstop finds.
    bool newly_watched = follow_regions();
    last_listing_ = microseconds_now();
    // Where nothing is told (Windows), the holder counts tell instead
    // (look_unwatched).
    due_.listing = last_listing_ + (closes || newly_watched ? listing_spacing_us : listing_backstop_us);
}

// Where the system tells nothing of regions (Windows): the holder counts of
// the regions that hosts here hold tell when they let go, and the turn
// table tells of regions made. A host's first write of a region that it
// made moves the sequence of that region's turn, so a sequence that moved
// in a turn that no followed name uses brings on a listing. Sequences only
// grow, so the sum of those turns' sequences grows exactly when one moved.
// A region made in a turn that a followed name uses too is found by the
// backstop listing.
void Bridge::look_unwatched() {
    look_at_holders(false);
    auto* table = static_cast<const kestrum::Turn*>(kestrum::platform::turn_table());
    if (table == nullptr) return;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kestrum::turn_count; ++i) sum += table[i].sequence.load(std::memory_order_relaxed);
    std::set<const kestrum::Turn*> followed;
    for (const auto& [name, one] : names_) {
        if (one.turn != nullptr) followed.insert(one.turn);
    }
    for (const kestrum::Turn* turn : followed) sum -= turn->sequence.load(std::memory_order_relaxed);
    // The first look, and one after the followed turns changed, may bring
    // on a listing that finds nothing new.
    if (sum != unfollowed_sequences_) due_.listing = std::min(due_.listing, microseconds_now());
    unfollowed_sequences_ = sum;
}

// Whether a process of this machine but the bridge holds `name`, as a
// listing or a holder count found.
void Bridge::note_holders(const std::string& name, Followed& followed, bool others) {
    // About to be let go: the listing that follows finds a host's hold.
    if (to_drop_.count(name) != 0) return;
    if (others && !followed.held_here) {
        followed.held_here = true;
        to_release_.erase(name);
        // This machine among its holders at once. A region that the
        // bridge brought in holds the text from elsewhere, which is only
        // renewed, never sent back as this machine's. A host's own text
        // in it is a write, which its sequence tells.
        if (followed.brought_in) {
            due_.renewal = 0;
        } else {
            to_send_.insert(name);
        }
    } else if (!others && followed.held_here) {
        followed.held_here = false;
        to_release_.insert(name);
    }
}

// The holder counts of the regions that the bridge holds: with `all`, of
// every one; else of those that hosts here held at the last look (or that
// the bridge only joined), as only a host that holds one can let go of it.
// A host's hold of a region brought in begins with a write, which its
// sequence tells, and which brings on a listing, which looks at all. One
// that the bridge only joined, and that no host holds any more, is let go at
// once, so that it vanishes as it would without the bridge. The count is of
// the moment it is asked: a host that joins just after is counted at the
// next look.
void Bridge::look_at_holders(bool all) {
    for (auto it = names_.begin(); it != names_.end();) {
        if (!all && it->second.brought_in && !it->second.held_here) {
            ++it;
            continue;
        }
        kestrum::platform::RegionHandle own = held_.handle_of(it->first);
        int others = own != kestrum::platform::no_region ? kestrum::platform::others_hold(own) : -1;
        if (others >= 0) note_holders(it->first, it->second, others > 0);
        if (others == 0 && !it->second.brought_in) {
            held_.let_go(it->first);
            to_send_.erase(it->first);
            it = names_.erase(it);
        } else {
            ++it;
        }
    }
    due_.holder_look = microseconds_now() + unwatched_look_us;
}

// The regions followed are watched from now on, so that the sequences
// looked at next cover every write before.
bool Bridge::follow_regions() {
    std::map<std::string, bool> watched;
    for (const auto& [name, followed] : names_) {
        if (followed.held_here || followed.brought_in) watched.emplace(name, followed.held_here);
    }
    return watch_.follow(watched);
}

// A write of a region moves its turn's sequence on: only then is its text
// read. A sequence that moved for a text the bridge itself wrote, or for
// another region of the same slot, finds the same text and sends nothing.
void Bridge::look_at_sequences() {
    look_again_ = false;
    for (auto& [name, followed] : names_) {
        if (followed.held_here || followed.brought_in) look_at(name, followed);
    }
}

void Bridge::look_at(const std::string& name, Followed& followed) {
    if (!followed.turn_key) {
        followed.turn_key = turn_key_of(name);
        if (followed.turn_key) followed.turn = kestrum::turn_for(*followed.turn_key);
    }
    if (followed.turn == nullptr) return;
    std::uint64_t sequence = followed.turn->sequence.load(std::memory_order_acquire);
    if (sequence == followed.seen_sequence) return;
    // Watched again before the read, which so finds any write that the
    // watch missed (RegionWatch::watch_writes).
    watch_.watch_writes(name);
    std::string text;
    kestrum::Read result = read_local(name, text);
    // A write in progress is looked at again soon: its end wakes nothing.
    if (result == kestrum::Read::busy) {
        look_again_ = true;
        return;
    }
    followed.seen_sequence = sequence;
    if (result != kestrum::Read::done || text == followed.text) return;
    followed.text = text;
    to_send_.insert(name);
    last_change_ = microseconds_now();
    // A host here wrote a region that the bridge brought in, so it holds
    // it too: the listing, which tells, comes soon.
    if (followed.brought_in && !followed.held_here)
        due_.listing = std::min(due_.listing, std::max(last_change_ + listing_delay_us, last_listing_ + listing_spacing_us));
}
