// The checks of what the Sentinels and a server named by them say, and of
// the Sentinels given on the command line (sentinel_checks.cpp): what is
// taken, and everything a hostile Sentinel could send instead.
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/sentinel.h"
#include "bridge/table_test.h"

namespace {

// Each case: what is checked, and the endpoint it gives, or none ("" and 0).
struct AddressCase {
    // Names the case in a failure's text; in check_options it is also the input that gets parsed.
    const char* what;
    // Left empty by check_options, whose input is text and not a reply.
    Reply reply;
    // Only a pointer: the string behind it must outlive the table, as the literals do and as
    // long_host does in check_addresses.
    const char* host;
    // 0 marks a case that must be refused. It can't clash with a real result, since a usable port
    // starts at 1.
    int port;
};

// Runs master_address_of over replies that differ from a good one in a single respect: the kind,
// the number of elements, the host or the port. The limits are tried from both sides: ports 1 and
// 65535 are taken, 0 and 65536 refused, and a host of longest_host characters is taken while one
// more is refused.
void check_addresses() {
    // Declared before the table, which keeps its c_str() for the length of the function.
    const std::string long_host(longest_host, 'h');
    // The host with a zero byte is built with its length, 3: from the bare literal, std::string
    // would stop at the zero and hold just "a", a host with nothing wrong in it.
    const AddressCase cases[] = {
        {"an address", array({string("127.0.0.1"), string("6380")}), "127.0.0.1", 6380},
        {"a host name", array({string("redis-2.example"), string("1")}), "redis-2.example", 1},
        {"an IPv6 address", array({string("::1"), string("65535")}), "::1", 65535},
        {"the longest host", array({string(long_host), string("6379")}), long_host.c_str(), 6379},
        {"no master known", of_kind(Reply::Kind::nil, ""), "", 0},
        {"an error", of_kind(Reply::Kind::error, "NOPERM no"), "", 0},
        {"one element", array({string("127.0.0.1")}), "", 0},
        {"three elements", array({string("127.0.0.1"), string("6379"), string("x")}), "", 0},
        {"a status, not a string", array({of_kind(Reply::Kind::status, "127.0.0.1"), string("6379")}), "", 0},
        {"an empty host", array({string(""), string("6379")}), "", 0},
        {"a host too long", array({string(long_host + "h"), string("6379")}), "", 0},
        {"a space in the host", array({string("a b"), string("6379")}), "", 0},
        {"a line break in the host", array({string("a\r\nFLUSHALL"), string("6379")}), "", 0},
        {"a zero byte in the host", array({string(std::string("a\0b", 3)), string("6379")}), "", 0},
        {"port 0", array({string("127.0.0.1"), string("0")}), "", 0},
        {"port 65536", array({string("127.0.0.1"), string("65536")}), "", 0},
        {"a port of many digits", array({string("127.0.0.1"), string("0000006379")}), "", 0},
        {"a signed port", array({string("127.0.0.1"), string("+6379")}), "", 0},
        {"a port with a space", array({string("127.0.0.1"), string("6379 ")}), "", 0},
        {"an empty port", array({string("127.0.0.1"), string("")}), "", 0},
    };
    for (const AddressCase& c : cases) {
        // Starts with values that no case expects, so that both a missing write and an unwanted
        // one show below.
        Endpoint found{"unchanged", 7};
        bool taken = master_address_of(c.reply, found);
        bool wanted = c.port != 0;
        expect(taken == wanted, std::string(c.what) + (wanted ? ": refused" : ": taken"));
        if (wanted) {
            expect(found.host == c.host && found.port == c.port,
                   std::string(c.what) + ": read as " + found.host + ":" + std::to_string(found.port));
        } else {
            // A refused reply must leave the caller's endpoint as it was, not half filled with,
            // say, a good host beside a bad port.
            expect(found.host == "unchanged" && found.port == 7, std::string(c.what) + ": changed the address");
        }
    }
}

// The three-element form that switch_of demands: the word "message", the channel, then the body
// with its five fields.
Reply message(const char* channel, const std::string& body) {
    return array({string("message"), string(channel), string(body)});
}

void check_switches() {
    const AddressCase cases[] = {
        {"a failover", message("+switch-master", "m 127.0.0.1 6379 127.0.0.1 6380"), "127.0.0.1", 6380},
        {"to a host name", message("+switch-master", "m old 1 new.example 2"), "new.example", 2},
        {"another master", message("+switch-master", "m2 127.0.0.1 6379 127.0.0.1 6380"), "", 0},
        {"a master whose name starts ours", message("+switch-master", "mm 127.0.0.1 6379 127.0.0.1 6380"), "", 0},
        {"another channel", message("+sdown", "m 127.0.0.1 6379 127.0.0.1 6380"), "", 0},
        {"four fields", message("+switch-master", "m 127.0.0.1 6379 127.0.0.1"), "", 0},
        {"six fields", message("+switch-master", "m 127.0.0.1 6379 127.0.0.1 6380 x"), "", 0},
        {"two spaces", message("+switch-master", "m 127.0.0.1 6379  127.0.0.1 6380"), "", 0},
        {"a bad port", message("+switch-master", "m 127.0.0.1 6379 127.0.0.1 70000"), "", 0},
        {"a control byte in the host", message("+switch-master", "m 127.0.0.1 6379 127.0.0.\x01 6380"), "", 0},
        {"the subscription's confirmation", array({string("subscribe"), string("+switch-master"),
                                                   of_kind(Reply::Kind::integer, "")}), "", 0},
        {"not a message", string("m 127.0.0.1 6379 127.0.0.1 6380"), "", 0},
    };
    for (const AddressCase& c : cases) {
        Endpoint to{"unchanged", 7};
        bool taken = switch_of(c.reply, "m", to);
        bool wanted = c.port != 0;
        expect(taken == wanted, std::string("switch, ") + c.what + (wanted ? ": refused" : ": taken"));
        if (wanted) expect(to.host == c.host && to.port == c.port, std::string("switch, ") + c.what + ": read wrong");
    }
}

// Only the first element decides, so the rest of a master's answer may be anything. The empty
// array must be refused before that element is read, and a bare status "master" fails because it
// is no array.
void check_roles() {
    struct {
        const char* what;
        Reply reply;
        bool master;
    } cases[] = {
        {"a master", array({string("master"), of_kind(Reply::Kind::integer, ""), array({})}), true},
        {"a replica", array({string("slave"), string("127.0.0.1"), string("6379"), string("connected")}), false},
        {"a Sentinel", array({string("sentinel"), array({string("m")})}), false},
        {"an error", of_kind(Reply::Kind::error, "NOPERM"), false},
        {"an empty array", array({}), false},
        {"a status", of_kind(Reply::Kind::status, "master"), false},
    };
    for (const auto& c : cases) expect(is_master_role(c.reply) == c.master, std::string("ROLE of ") + c.what);
}

// Runs endpoint_of over the text form of an address. In "[::1]:26379" the brackets keep the host's
// own colons apart from the one before the port, and are gone from the host that is expected,
// "::1".
void check_options() {
    const AddressCase cases[] = {
        {"HOST:PORT", {}, "127.0.0.1", 26379},
        {"[::1]:26379", {}, "::1", 26379},
        {"sentinel-1.example:1", {}, "sentinel-1.example", 1},
        {"127.0.0.1", {}, "", 0},
        {":26379", {}, "", 0},
        {"127.0.0.1:", {}, "", 0},
        {"127.0.0.1:0", {}, "", 0},
        {"127.0.0.1:65536", {}, "", 0},
        {"a b:26379", {}, "", 0},
    };
    for (const AddressCase& c : cases) {
        std::string given = std::string(c.what) == "HOST:PORT" ? "127.0.0.1:26379" : c.what;
        Endpoint read;
        bool taken = endpoint_of(given, read);
        expect(taken == (c.port != 0), "--sentinel " + given + (taken ? ": taken" : ": refused"));
        // Compared only where an endpoint was both wanted and taken; otherwise the row has no host
        // to compare with, or nothing was read.
        if (taken && c.port != 0) expect(read.host == c.host && read.port == c.port, "--sentinel " + given + ": read wrong");
    }
}

}  // namespace

// The failure count is looked at once, after all four groups, and becomes the exit status: 1 if
// anything failed, else 0.
int main() {
    check_addresses();
    check_switches();
    check_roles();
    check_options();
    if (failures != 0) return 1;
    std::printf("what the Sentinels say: every case holds\n");
    return 0;
}
