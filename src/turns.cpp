#include "turns.h"

#include "platform/region.h"

namespace kestrum {

namespace {

static_assert(turn_count > 0 && platform::turn_table_size % sizeof(Turn) == 0, "the table holds whole turns");

// Whether a holder has ended is asked of the system only now and then: it
// costs a system call or more, and a live holder's write ends in microseconds.
constexpr std::uint64_t check_holder_every_ms = 2;

// A gap between two looks of a waiter longer than any of its own pauses
// (pause_briefly), so that the waiter was not running meanwhile.
constexpr std::uint64_t waiter_away_ms = 25;

// How long another process's claim of the next turn is respected: a claimant
// that was stopped while it waited holds nobody up for longer.
constexpr std::uint64_t claim_respected_ms = platform::wait_bound_ms / 2;

// Waits in rounds while `patience` lasts. `step` runs each round and says
// whether the wait is over; it is told when to ask whether a holder has
// ended, and may ask not to sleep between rounds.
constexpr unsigned last_round_awake = 255;

template <typename Step>
bool wait_for(const Turn& turn, Patience& patience, Step step) {
    std::uint64_t next_check = platform::milliseconds_now() + check_holder_every_ms;
    bool stay_awake = false;
    for (unsigned round = 0;; ++round) {
        std::uint64_t now = platform::milliseconds_now();
        bool check_holder = now >= next_check;
        if (check_holder) next_check = now + check_holder_every_ms;
        if (step(check_holder, stay_awake)) return true;
        if (!patience.lasts(turn)) return false;
        platform::pause_briefly(stay_awake && round > last_round_awake ? last_round_awake : round);
    }
}

bool holder_has_ended(std::uint64_t holder) {
    return holder != platform::this_process() && platform::process_has_ended(holder);
}

}  // namespace

// The platform keeps each table it maps for the process's life, so a turn
// stays valid for the call that holds it, also when later calls are given
// another table.
Turn* turn_for(std::uint64_t key) {
    auto* table = static_cast<Turn*>(platform::turn_table());
    if (table == nullptr) return nullptr;
    return &table[key % turn_count];
}

Patience::Patience() : holder_(0), sequence_(0), since_ms_(platform::milliseconds_now()), looked_ms_(since_ms_) {}

bool Patience::lasts(const Turn& turn) {
    std::uint64_t holder = turn.holder.load(std::memory_order_relaxed);
    std::uint64_t sequence = turn.sequence.load(std::memory_order_relaxed);
    std::uint64_t now = platform::milliseconds_now();
    // A waiter looks every few microseconds to milliseconds; a longer gap is
    // time in which it did not run itself (it was stopped, or waited for a
    // processor), which tells nothing of the holder, and is not counted.
    if (now - looked_ms_ > waiter_away_ms) since_ms_ += now - looked_ms_;
    looked_ms_ = now;
    if (holder != holder_ || sequence != sequence_) {
        holder_ = holder;
        sequence_ = sequence;
        since_ms_ = now;
    }
    return now - since_ms_ < platform::wait_bound_ms;
}

namespace {

bool take(Turn& turn, Patience& patience, bool claim_at_once) {
    const std::uint64_t me = platform::this_process();
    // A process that cannot tell who it is takes no turn: others could not
    // tell whether it is alive.
    if (me == 0) return false;
    const std::uint64_t respect_claims_until = platform::milliseconds_now() + claim_respected_ms;
    bool waited_long = false;
    bool taken = wait_for(turn, patience, [&](bool check_holder, bool& stay_awake) {
        std::uint64_t next = turn.next.load(std::memory_order_acquire);
        if (next != 0 && next != me && platform::milliseconds_now() < respect_claims_until) {
            // Someone else's turn comes next; a claim of a process that has
            // ended is dropped.
            if (check_holder && holder_has_ended(next)) turn.next.compare_exchange_strong(next, 0);
            return false;
        }
        std::uint64_t holder = 0;
        if (turn.holder.compare_exchange_strong(holder, me, std::memory_order_acquire)) {
            if (next == me) turn.next.compare_exchange_strong(next, 0);
            return true;
        }
        // Only the holder seen ended is replaced: if another process took the
        // turn over first, this fails and the wait goes on.
        if (check_holder && holder_has_ended(holder) &&
            turn.holder.compare_exchange_strong(holder, me, std::memory_order_acquire)) {
            if (next == me) turn.next.compare_exchange_strong(next, 0);
            return true;
        }
        // Having waited a while, this process claims the next turn.
        if (next == 0 && (claim_at_once || check_holder)) {
            waited_long = turn.next.compare_exchange_strong(next, me) || waited_long;
        }
        // The next turn is ours: nobody else takes it, so it is not slept
        // through.
        stay_awake = waited_long;
        return false;
    });
    if (!taken && waited_long) {
        std::uint64_t mine = me;
        turn.next.compare_exchange_strong(mine, 0);
    }
    return taken;
}

}  // namespace

bool take_turn(Turn& turn, Patience& patience) { return take(turn, patience, false); }
bool take_next_turn(Turn& turn, Patience& patience) { return take(turn, patience, true); }

// Only this process's own turn is given back: one that garbage in the table
// made look ended, and was taken over, stays with the process that took it.
void give_turn(Turn& turn) {
    std::uint64_t mine = platform::this_process();
    turn.holder.compare_exchange_strong(mine, 0, std::memory_order_release, std::memory_order_relaxed);
}

std::uint64_t begin_change(Turn& turn) {
    // A writer that ended mid-write left the sequence odd; step to the next
    // odd value, so that readers who saw the old one see a change.
    std::uint64_t seen = turn.sequence.load(std::memory_order_relaxed);
    std::uint64_t change = seen % 2 == 0 ? seen + 1 : seen + 2;
    turn.sequence.store(change, std::memory_order_relaxed);
    // The odd value is visible before any byte of the text changes; pairs
    // with the fence in unchanged_since.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return change;
}

void end_change(Turn& turn, std::uint64_t change) {
    // Every byte of the text is in place before the even value; pairs with
    // the fence in steady_sequence. A change that is no longer the last was
    // followed by another's, whose own end makes the sequence even.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    turn.sequence.compare_exchange_strong(change, change + 1, std::memory_order_relaxed);
}

std::optional<std::uint64_t> steady_sequence(Turn& turn, Patience& patience) {
    std::uint64_t sequence = 0;
    bool steady = wait_for(turn, patience, [&](bool check_holder, bool&) {
        sequence = turn.sequence.load(std::memory_order_acquire);
        if (sequence % 2 == 0) return true;
        // Every write makes the sequence even again before it gives the turn
        // back, also one whose store failed. So an odd sequence seen again
        // while the holder has ended, or nobody holds the turn, is a write
        // whose writer ended in the middle of it: a reader may have taken the
        // turn over from that writer and given it back, with no write since.
        std::uint64_t holder = turn.holder.load(std::memory_order_acquire);
        return (holder == 0 || (check_holder && holder_has_ended(holder))) &&
               turn.sequence.load(std::memory_order_acquire) == sequence;
    });
    if (!steady) return std::nullopt;
    // No byte of a text is read before the sequence; pairs with the fence in
    // end_change.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return sequence;
}

std::uint64_t sequence_while_holding(Turn& turn) {
    std::uint64_t sequence = turn.sequence.load(std::memory_order_acquire);
    // As in steady_sequence.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return sequence;
}

bool unchanged_since(Turn& turn, std::uint64_t sequence) {
    // Every byte of the copy is read before the sequence is looked at again;
    // pairs with the fence in begin_change.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return turn.sequence.load(std::memory_order_relaxed) == sequence;
}

}  // namespace kestrum
