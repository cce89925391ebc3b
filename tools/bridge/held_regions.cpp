/*
 * Keeps one open handle for each region the bridge holds, with the turn key worked out when it was
 * opened, so later stores and reads reuse both. A name enters the table by a store that succeeds
 * or by a join, and leaves when it is let go. Names joined but not yet written are also in a
 * second set, which must stay a subset of the table, because the count subtracts one size from the
 * other.
 */
#include "bridge/held_regions.h"

#include <limits>

#include "bridge/bridge_platform.h"
#include "exchange.h"
#include "name.h"

namespace {

const char* fault_of(kestrum::Stored stored) {
    switch (stored) {
        case kestrum::Stored::done:
        case kestrum::Stored::written_since: break;
        case kestrum::Stored::does_not_fit: return "the text does not fit in the region";
        case kestrum::Stored::busy: return "another writer kept its turn for too long";
        case kestrum::Stored::unreachable: return "the region's bytes cannot be reached";
    }
    return "";
}

kestrum::Stored store_in(kestrum::platform::RegionHandle region, std::uint64_t turn_key, const std::string& text,
                         std::optional<std::uint64_t> seen_sequence) {
    return seen_sequence ? kestrum::store_text_if_unchanged(region, turn_key, text.c_str(), *seen_sequence)
                         : kestrum::store_text(region, turn_key, text.c_str());
}

}  // namespace

kestrum::Stored HeldRegions::store(const std::string& name, const std::string& text, std::size_t size,
                                   std::optional<std::uint64_t> seen_sequence, std::string& fault) {
    using namespace kestrum;
    auto found = held_.find(name);
    if (found != held_.end()) {
        Stored stored = store_in(found->second.region, found->second.turn_key, text, seen_sequence);
        // Set on success too, so a reason left from an earlier call is cleared.
        fault = fault_of(stored);
        // With 5 held and 2 of them only joined, this takes count() from 3 to 4.
        if (stored == Stored::done) joined_.erase(name);
        return stored;
    }
    // Only a new hold needs the size, which is narrowed to 32 bits below: 4294967296 would become
    // 0.
    if (size == 0 || size > std::numeric_limits<std::uint32_t>::max()) {
        fault = "no region can be made of that size";
        return Stored::does_not_fit;
    }
    Name key = name_of(name.c_str(), name.size());
    platform::RegionHandle region = platform::create_or_open_region(key, static_cast<std::uint32_t>(size));
    if (region == platform::no_region) {
        fault = "the region can be neither made nor joined";
        return Stored::unreachable;
    }
    std::uint64_t turn_key = platform::turn_key(key, region);
    Stored stored = store_in(region, turn_key, text, seen_sequence);
    fault = fault_of(stored);
    // A region found written since ends here too, and is not held.
    if (stored != Stored::done) {
        platform::close_region(region);
        return stored;
    }
    held_.emplace(name, Held{region, turn_key});
    return stored;
}

bool HeldRegions::join(const std::string& name) {
    // A region already brought in is not marked as joined, so it stays counted.
    if (held_.count(name) != 0) return true;
    kestrum::platform::RegionHandle region = join_live_region(name);
    if (region == kestrum::platform::no_region) return false;
    std::uint64_t turn_key = kestrum::platform::turn_key(kestrum::name_of(name.c_str(), name.size()), region);
    held_.emplace(name, Held{region, turn_key});
    joined_.insert(name);
    return true;
}

kestrum::Read HeldRegions::read(const std::string& name, char* buffer, std::size_t buffer_size) const {
    auto found = held_.find(name);
    if (found == held_.end()) return kestrum::Read::absent;
    return kestrum::read_held_text(found->second.region, found->second.turn_key, buffer, buffer_size);
}

void HeldRegions::let_go(const std::string& name) {
    auto found = held_.find(name);
    if (found == held_.end()) return;
    // A failed close leaves nothing to do: the handle is gone either way.
    kestrum::platform::close_region(found->second.region);
    // Erased after the close, which reads the handle through this iterator.
    held_.erase(found);
    joined_.erase(name);
}

void HeldRegions::let_go_all() {
    for (const auto& [name, held] : held_) kestrum::platform::close_region(held.region);
    // Emptied so that the destructor, which calls this again, closes no handle twice.
    held_.clear();
    joined_.clear();
}
