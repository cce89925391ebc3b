// This machine's side of the shared names: which regions hosts here hold,
// and which of them were written.
#include "bridge/loop.h"

#include <algorithm>

#include "platform/listing.h"

namespace {

// A live region of this machine: its name, the bytes a text and its zero may
// take, and, for one that the bridge holds, whether another process holds it
// too, where the system can tell.
struct LocalRegion {
    std::string name;
    std::size_t capacity;
    bool held_by_others;  // for a region in `held`: some other process holds it too
    bool others_told;     // whether held_by_others could be told (not on Windows)
};

// Every live region of this user (natively) or session (Windows), as
// `kestrum list` shows them, but with no holders counted: only the bridge's
// own regions are asked whether others hold them too. False when they cannot
// be enumerated.
bool list_local_regions(std::vector<LocalRegion>& regions, const HeldRegions& held) {
    struct Listing {
        std::vector<LocalRegion>& regions;
        const HeldRegions& held;
    } listing = {regions, held};
    return kestrum::platform::list_regions_uncounted(
        [](const kestrum::platform::ListedRegion& region, void* context) {
            auto* listing = static_cast<Listing*>(context);
            std::string name(region.name.text, region.name.length);
            kestrum::platform::RegionHandle own = listing->held.handle_of(name);
            int others = own != kestrum::platform::no_region ? kestrum::platform::others_hold(own) : 0;
            listing->regions.push_back({name, region.capacity, others > 0, others >= 0});
        },
        &listing);
}

}  // namespace

bool Bridge::shared(const std::string& name) const {
    return std::any_of(settings_.prefixes.begin(), settings_.prefixes.end(),
                       [&](const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; });
}

kestrum::Read Bridge::read_local(const std::string& name, std::string& text) {
    kestrum::Read result = kestrum::read_text(kestrum::name_of(name.c_str(), name.size()), buffer_.data(), buffer_.size());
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

