// The bridge's rules on their own: the verdict on a name's state from the
// server for each kind of name this machine follows (versions, the last
// writer, no echo, dropping, the cap), the newest of a burst of messages,
// and the session's schedule (the cut-off after a lease with nothing
// answered, and the backoff's jitter and bounds).
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/reconciler.h"
#include "bridge/session.h"
#include "bridge/table_test.h"

namespace {

// Gives a verdict the word that a failed case prints. The switch has no default, so the return
// after it is reached only by a value that is none of the enumerators.
const char* said(Verdict verdict) {
    switch (verdict) {
        case Verdict::ignore: return "ignore";
        case Verdict::take: return "take";
        case Verdict::renumber: return "renumber";
        case Verdict::drop: return "drop";
        case Verdict::no_room: return "no_room";
    }
    return "?";
}

// Builds a name's state as a fetch would leave it. The capacity is the same 100 throughout because
// neither judge nor hear looks at it.
Remote remote(bool held, bool held_elsewhere, unsigned long long version, const char* text, const char* machine) {
    Remote state;
    state.held = held;
    state.held_elsewhere = held_elsewhere;
    state.version = version;
    state.text = text;
    state.capacity = 100;
    state.machine = machine;
    return state;
}

// Runs judge over a table in which this machine is "a". A null standing is a name not followed
// here. The standings' texts are views of string literals, so they stay valid for as long as the
// cases point at them.
void judged() {
    const Standing brought_in = {true, false, 10, "old"};
    const Standing held_here = {false, true, 10, "mine"};
    const Standing both = {true, true, 10, "old"};
    const Standing listed_only = {false, false, 10, "old"};  // followed, but neither brought in nor held here
    struct Case {
        const char* what;
        const Standing* standing;
        Remote remote;
        bool may_drop;
        // How many regions the bridge holds in all, not whether this name is one of them; that is
        // in the standing.
        std::size_t brought_in;
        Verdict verdict;
    };
    // The order of judge's tests decides several rows. A region held nowhere else is dropped
    // before its version is looked at, so 10 against 10 still gives drop. The room test comes
    // before the text is compared, and only a standing with brought_in set passes it at the cap:
    // with 3 regions held, the name a host holds gets no_room, while the one brought in is taken.
    const std::vector<Case> cases = {
        {"a newer text from elsewhere of a name brought in", &brought_in, remote(true, true, 11, "new", "b"), true, 1, Verdict::take},
        {"a newer text from elsewhere of a name a host holds", &held_here, remote(true, true, 11, "new", "b"), true, 0, Verdict::take},
        {"an older text", &brought_in, remote(true, true, 9, "older", "b"), true, 1, Verdict::ignore},
        {"the same version again", &brought_in, remote(true, true, 10, "old", "b"), true, 1, Verdict::ignore},
        {"the text here under a newer version", &brought_in, remote(true, true, 12, "old", "b"), true, 1, Verdict::renumber},
        {"this machine's own text of a name here", &held_here, remote(true, true, 11, "mine", "a"), true, 0, Verdict::ignore},
        {"this machine's own text, held elsewhere, no longer here", &listed_only, remote(true, true, 11, "mine", "a"), true, 0, Verdict::take},
        {"this machine's own text, held nowhere else", nullptr, remote(true, false, 11, "mine", "a"), true, 0, Verdict::ignore},
        {"a name new here", nullptr, remote(true, true, 1, "new", "b"), true, 0, Verdict::take},
        {"a name held by nobody", nullptr, remote(false, false, 0, "", ""), true, 0, Verdict::ignore},
        {"a version of 0", nullptr, remote(true, true, 0, "x", "b"), true, 0, Verdict::ignore},
        {"brought in, held nowhere else", &brought_in, remote(false, false, 10, "old", "b"), true, 1, Verdict::drop},
        {"brought in, held nowhere else, within the grace of a resync", &brought_in, remote(false, false, 10, "old", "b"), false, 1, Verdict::ignore},
        {"brought in and held by a host here, held nowhere else", &both, remote(true, false, 10, "old", "a"), true, 1, Verdict::ignore},
        {"a name new here while the bridge holds its most", nullptr, remote(true, true, 1, "new", "b"), true, 3, Verdict::no_room},
        {"a name a host holds while the bridge holds its most", &held_here, remote(true, true, 11, "new", "b"), true, 3, Verdict::no_room},
        {"a name brought in while the bridge holds its most", &brought_in, remote(true, true, 11, "new", "b"), true, 3, Verdict::take},
    };
    for (const Case& one : cases) {
        // The cap is 3 in every case, and judge refuses at brought_in >= most_held, so a count of
        // 3 is already full while 0 and 1 leave room.
        Circumstances around = {"a", one.may_drop, one.brought_in, 3};
        Verdict verdict = judge(one.standing, one.remote, around);
        expect(verdict == one.verdict, std::string(one.what) + ": " + said(verdict) + ", not " + said(one.verdict));
    }
}

// Builds a message whose text is marked as held elsewhere even for a release; hear reads only
// let_go, the machine, the name and the version, so the flags do not matter here.
Change change(const char* name, const char* machine, bool let_go, unsigned long long version, const char* text) {
    Change one;
    one.name = name;
    one.machine = machine;
    one.let_go = let_go;
    one.written = remote(true, true, version, text, machine);
    return one;
}

// Feeds one burst to hear as machine "a". For x, version 7 replaces 5 and the later 6 is passed
// over, so arrival order does not decide. The write of y is this machine's own, and w has version
// 0, which hear turns away before it makes an entry in the map.
void heard() {
    Heard heard;
    for (const Change& one : {change("x", "b", false, 5, "five"), change("x", "c", false, 7, "seven"),
                              change("x", "b", false, 6, "six"), change("y", "a", false, 9, "own"),
                              change("z", "b", true, 0, ""), change("z", "c", true, 0, ""),
                              change("w", "b", false, 0, "not a bridge's")}) {
        hear(one, "a", heard);
    }
    // Must come before the next check: operator[] there would itself add x if it were missing.
    expect(heard.written.size() == 1 && heard.written.count("x") == 1, "only the other machines' written names are kept");
    expect(heard.written["x"].version == 7 && heard.written["x"].text == "seven", "the newest text of a name is kept");
    expect(heard.let_go == std::set<std::string>{"z"}, "a name let go twice is fetched once");
}

// Drives a session by made-up times in microseconds, so nothing here waits on a real clock. The
// lease is in milliseconds, hence each factor of 1000.
void scheduled() {
    const unsigned lease_ms = 3000;
    Session session(Lease{lease_ms});
    session.connecting(1000000);
    session.claimed();
    expect(session.serving(), "a session whose claim is ours serves the names");
    session.answered(2000000);
    // The last answered call counts from 2000000 and the lease is 3000000 us, so 5000000 is still
    // within it and 5000001 is the first moment past it.
    expect(!session.cut_off(2000000 + lease_ms * 1000ull), "cut off before a whole lease with nothing answered");
    expect(session.cut_off(2000000 + lease_ms * 1000ull + 1), "not cut off after a lease with nothing answered");
    session.answered(1500000);
    expect(session.cut_off_at() == 2000000 + lease_ms * 1000ull + 1, "an older call's answer moved the cut-off back");

    // Each wait lies between the first and three times the one before, at
    // most the last; the waits go on growing across connects. Only a call
    // sent a lease after the connect, and answered, starts them again from
    // the first (tried in 5 rounds, as a wait drawn from a grown range can
    // be short by chance).
    std::uint64_t now = 10000000, before = first_backoff_us;
    for (int round = 0; round < 5; ++round) {
        bool grew = false;
        for (int attempt = 0; attempt < 40; ++attempt) {
            session.failed(now);
            // The wait is measured from the failure just reported, so now must not move between
            // the two calls.
            std::uint64_t wait = session.next_attempt() - now;
            expect(wait >= first_backoff_us && wait <= std::min(before * 3, last_backoff_us),
                   "a wait of " + std::to_string(wait) + " us after one of " + std::to_string(before));
            expect(!session.attempt_due(now) && session.attempt_due(now + wait), "the attempt falls due after its wait");
            // Starting from the first backoff, one draw reaches at most three times it; a longer
            // wait therefore shows that the bound grew over several failures.
            grew = grew || wait > 3 * first_backoff_us;
            before = wait;
            now += wait;
            session.connecting(now);
            // Answered, but sent within a lease of the connect.
            session.answered(now + lease_ms * 1000ull - 1);
        }
        expect(grew, "the waits never grew past three times the first");
        session.connecting(now);
        // Exactly a lease after the connect, the earliest call that counts as lasting, so the next
        // failure must draw from the first range again.
        session.answered(now + lease_ms * 1000ull);
        now += lease_ms * 1000ull;
        session.failed(now);
        // This wait also becomes the bound for the first attempt of the next round.
        before = session.next_attempt() - now;
        expect(before <= 3 * first_backoff_us,
               "a connection that answered a lease after its connect did not start the waits again");
        now += before;
    }
}

}  // namespace

// The groups share one count of failures, read after all three have returned; it settles both the
// closing line and the exit status.
int main() {
    judged();
    heard();
    scheduled();
    if (failures == 0) std::printf("reconciler and session: all cases hold\n");
    return failures == 0 ? 0 : 1;
}
