// The regions that kestrum bridge brings in, each held on its own.
//
// A process that holds regions through mmfwrite can give them up only all at
// once (mmfdecon). The bridge must let go of one name while it keeps every
// other: letting go of all and writing the rest again left a moment in which
// a name that only the bridge held was gone from the machine, and writing
// them again could put back an older text over a host's newer one. So the
// bridge holds each region by a handle of its own, through the same
// operations that mmfwrite uses for one region (platform/region.h and
// exchange.h, which the command links in); the library's table is not used
// and the library is not changed. A handle dies with the process, so a
// bridge killed with -9 leaves nothing held behind, as any host does.
#ifndef KESTRUM_TOOLS_HELD_REGIONS_H
#define KESTRUM_TOOLS_HELD_REGIONS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "exchange.h"
#include "platform/region.h"

class HeldRegions {
public:
    HeldRegions() = default;
    ~HeldRegions() { let_go_all(); }
    HeldRegions(const HeldRegions&) = delete;
    HeldRegions& operator=(const HeldRegions&) = delete;

    // Stores `text` under `name`, creating the region for `size` bytes (or
    // joining it as it is) and holding it from then on when it is not held
    // yet. With `seen_sequence`, only while the region's turn sequence is
    // still that one: Stored::written_since says that the region was written
    // since, which is newer than `text`, and kept. On any other failure
    // `fault` says why, for a log line. A region that was not held before
    // is held only once the text is stored.
    kestrum::Stored store(const std::string& name, const std::string& text, std::size_t size,
                          std::optional<std::uint64_t> seen_sequence, std::string& fault);
    // Holds the live region `name` without writing it, where the system
    // tells when its hosts let go only to a holder that asks
    // (join_live_region); false when it is not joined. The first text
    // stored into a joined region brings it in.
    bool join(const std::string& name);
    // Reads the text of the held region `name` through the bridge's own
    // handle (on Windows from its kept view, with no round trip).
    kestrum::Read read(const std::string& name, char* buffer, std::size_t buffer_size) const;
    // Gives up the hold on `name`: the region vanishes unless another
    // process holds it. Nothing when it is not held.
    void let_go(const std::string& name);
    void let_go_all();
    // The handle that holds `name`, or no_region.
    kestrum::platform::RegionHandle handle_of(const std::string& name) const {
        auto found = held_.find(name);
        return found != held_.end() ? found->second.region : kestrum::platform::no_region;
    }
    // The regions brought in, those only joined not counted.
    std::size_t count() const { return held_.size() - joined_.size(); }

private:
    struct Held {
        kestrum::platform::RegionHandle region;
        std::uint64_t turn_key;
    };
    std::map<std::string, Held> held_;
    std::set<std::string> joined_;  // held, and not written by the bridge
};

#endif
