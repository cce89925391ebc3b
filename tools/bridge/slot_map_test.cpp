// The checks of what a cluster's nodes say: slot maps (CLUSTER SLOTS) that
// may be used and those refused, redirects, and the channel of changes of
// every slot, which must lie in that slot.
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/protocol.h"
#include "bridge/slot_map.h"
#include "bridge/table_test.h"

namespace {

// {first, last, {host, port, id}} of one range's master.
Reply range(long long first, long long last, const std::string& host, long long port) {
    // The id stands for the further elements a real node entry carries; slot_map_of reads only the
    // host and port.
    return array({integer(first), integer(last), array({string(host), integer(port), string("id")})});
}

void maps() {
    // The first and third range name the same address, so the map must list two masters, with
    // owners 0, 1 and 0 over the ranges.
    const Reply three = array({range(0, 5460, "10.0.0.1", 7000), range(5461, 10922, "10.0.0.2", 7000),
                               range(10923, 16383, "10.0.0.1", 7000)});
    std::vector<Reply> many;
    // The ports run from 1 to 1001 and start over, which makes 1001 different addresses on one
    // host. Slot 1000 brings the first master beyond most_nodes, so the refusal comes from the
    // bound and not from a missing slot.
    for (long long slot = 0; slot < slot_count; ++slot)
        many.push_back(range(slot, slot, "10.0.0.1", 1 + slot % static_cast<long long>(most_nodes + 1)));
    Reply error;
    error.kind = Reply::Kind::error;
    error.text = "ERR This instance has cluster support disabled";
    struct Case {
        const char* what;
        Reply reply;
        bool taken;
    };
    // Most refused replies differ from a good one in a single point, so that a case fails for the
    // reason it names. The slots 16384 and the ports 0 and 65536 lie just outside their ranges, as
    // does a host of 256 bytes.
    const std::vector<Case> cases = {
        {"three masters over every slot", three, true},
        {"the ranges in any order", array({range(10923, 16383, "a", 1), range(0, 10922, "b", 2)}), true},
        {"an empty host: the node asked", array({range(0, 16383, "", 7000)}), true},
        {"a slot left out", array({range(0, 5460, "a", 1), range(5462, 16383, "b", 2)}), false},
        {"a slot given twice", array({range(0, 5461, "a", 1), range(5461, 16383, "b", 2)}), false},
        {"a slot past the last", array({range(0, 16384, "a", 1)}), false},
        {"a range backwards", array({range(16383, 0, "a", 1)}), false},
        {"a host with a space", array({range(0, 16383, "a b", 1)}), false},
        {"a host with a control byte", array({range(0, 16383, std::string("a\nb"), 1)}), false},
        {"a host of 256 bytes", array({range(0, 16383, std::string(256, 'h'), 1)}), false},
        {"port 0", array({range(0, 16383, "a", 0)}), false},
        {"port 65536", array({range(0, 16383, "a", 65536)}), false},
        {"more masters than the bound", array(many), false},
        {"a range with no node", array({array({integer(0), integer(16383)})}), false},
        {"an error", error, false},
        {"no array", string("0 16383"), false},
    };
    const Endpoint asked = {"10.0.0.9", 7009};
    for (const Case& c : cases) {
        // Made anew for each case, so that nothing left by the one before can hide a missing
        // reason.
        SlotMap map;
        std::string fault;
        bool taken = slot_map_of(c.reply, asked, map, fault);
        // The message tells what really happened, with the fault when a reply was refused that
        // should have been taken.
        expect(taken == c.taken, std::string(c.what) + (taken ? ": taken" : ": refused: " + fault));
        if (taken) expect(map.owner.size() == static_cast<std::size_t>(slot_count), std::string(c.what) + ": every slot");
        if (!taken) expect(!fault.empty(), std::string(c.what) + ": refused with no reason");
    }
    SlotMap map;
    std::string fault;
    // The result is not looked at, since the table above already checks that this reply is taken.
    slot_map_of(three, asked, map, fault);
    expect(map.masters.size() == 2 && map.masters[0].named() == "10.0.0.1:7000" &&
               map.masters[1].named() == "10.0.0.2:7000",
           "the masters of the map, each once");
    expect(map.owner[0] == 0 && map.owner[5460] == 0 && map.owner[5461] == 1 && map.owner[10922] == 1 && map.owner[16383] == 0,
           "the owners of the ranges");
    // The map still holds two masters from the call before, so a size of 1 also shows that it was
    // cleared. The asked node has port 7009 and the reply 7000: the host comes from the former,
    // the port from the latter.
    slot_map_of(array({range(0, 16383, "", 7000)}), asked, map, fault);
    expect(map.masters.size() == 1 && map.masters[0].named() == "10.0.0.9:7000", "an empty host is the node asked");
}

void redirects() {
    struct Case {
        const char* error;
        bool redirect;
        bool ask;
        int slot;
        const char* to;
    };
    // 16383 is the last slot and 16384 one too many. The brackets of [::1]:7000 are taken off, so
    // the address is named ::1:7000.
    const std::vector<Case> cases = {
        {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1:6381"},
        {"ASK 16383 node-2.example:7000", true, true, 16383, "node-2.example:7000"},
        {"MOVED 0 [::1]:7000", true, false, 0, "::1:7000"},
        {"MOVED 16384 127.0.0.1:6381", false, false, 0, ""},
        {"MOVED 3999 127.0.0.1:0", false, false, 0, ""},
        {"MOVED 3999 127.0.0.1", false, false, 0, ""},
        {"MOVED 3999 :6381", false, false, 0, ""},
        {"MOVED -1 127.0.0.1:6381", false, false, 0, ""},
        {"ERR unknown command", false, false, 0, ""},
        {"TRYAGAIN Multiple keys request during rehashing of slot", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        Redirect redirect;
        bool is = redirect_of(c.error, redirect);
        expect(is == c.redirect, std::string(c.error) + (is ? ": taken for a redirect" : ": not taken for one"));
        // The fields are compared only where a redirect was both expected and found: after false
        // they may be half set, and a wrong verdict has been reported already.
        if (is && c.redirect)
            expect(redirect.ask == c.ask && redirect.slot == c.slot && redirect.to.named() == c.to,
                   std::string(c.error) + ": read as " + (redirect.ask ? "ASK " : "MOVED ") +
                       std::to_string(redirect.slot) + " " + redirect.to.named());
    }
}

// Each slot's channel lies in that slot, its tag is of letters and digits,
// and a tag of one letter or digit is used for the slots where one lands.
void channels() {
    const std::vector<std::string> channels = slot_channels("kestrum");
    expect(channels.size() == static_cast<std::size_t>(slot_count), "a channel for every slot");
    std::size_t longest = 0;
    for (std::size_t slot = 0; slot < channels.size(); ++slot) {
        const std::string& channel = channels[slot];
        // key_slot hashes only what stands between the braces, as Redis Cluster does, so the tag
        // alone decides the slot.
        expect(key_slot(channel) == static_cast<int>(slot), channel + " is not in slot " + std::to_string(slot));
        // Taking off the 18 bytes around the tag leaves the tag's length. A channel shorter than
        // that would wrap to a huge unsigned number and fail the check below as well.
        longest = std::max(longest, channel.size() - std::string("kestrum:{}:changes").size());
    }
    expect(longest <= 3, "a tag longer than three");
    // The first and last of the digits, the capitals and the small letters stand for all of them.
    for (char c : std::string("09AZaz")) {
        // A key without braces is hashed whole, so the single character lands in the same slot as
        // a tag made of it. Only the length is compared, 19 bytes, not which character the channel
        // uses.
        const std::string& channel = channels[static_cast<std::size_t>(key_slot(std::string(1, c)))];
        expect(channel.size() == std::string("kestrum:{a}:changes").size(), channel + " is not the shortest");
    }
}

}  // namespace

// A failed check only counts, so all three groups run and report. The count itself is not
// returned: POSIX keeps eight bits of an exit status, and 256 failures would read as success.
int main() {
    maps();
    redirects();
    channels();
    return failures == 0 ? 0 : 1;
}
