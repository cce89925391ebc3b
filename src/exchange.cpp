#include "exchange.h"

#include "fault_point.h"
#include "find_zero.h"
#include "turns.h"

namespace kestrum {

namespace {

// Ends a write's access to the region on every way out of the call.
class WriteAccess {
public:
    explicit WriteAccess(platform::RegionBytes& bytes) : bytes_(bytes) {}
    ~WriteAccess() { platform::close_bytes(bytes_); }
    WriteAccess(const WriteAccess&) = delete;
    WriteAccess& operator=(const WriteAccess&) = delete;

private:
    platform::RegionBytes& bytes_;
};

// What a call left by longjmp held (see platform::CallScope): its change is
// ended and its turn given back, as a writer that died would have them.
void give_back_turn(void* held, std::uint64_t change) {
    Turn& turn = *static_cast<Turn*>(held);
    if (change != 0) end_change(turn, change);
    give_turn(turn);
}

[[maybe_unused]] const bool give_back_set = (platform::on_abandoned_call(give_back_turn), true);

// Stores under the turn; with `expected_sequence` given, only while the
// turn's sequence is still that one.
Stored store_under_turn(platform::RegionHandle region, std::uint64_t turn_key, const char* text,
                        const std::uint64_t* expected_sequence) {
    Turn* turn = turn_for(turn_key);
    platform::RegionBytes bytes;
    if (turn == nullptr || !platform::open_for_writing(region, bytes)) return Stored::unreachable;
    WriteAccess access(bytes);
    const char* zero = find_zero(text, bytes.capacity);
    if (zero == nullptr) return Stored::does_not_fit;

    Patience patience;
    if (!take_turn(*turn, patience)) return Stored::busy;
    // Taking the turn acquires what its last holder released when it gave
    // the turn back, so the sequence read here is at least where that
    // holder's change left it; and while this process holds the turn no
    // writer of kestrum's begins a change, so nothing moves the sequence
    // between this comparison and the change below.
    if (expected_sequence != nullptr && turn->sequence.load(std::memory_order_relaxed) != *expected_sequence) {
        give_turn(*turn);
        return Stored::written_since;
    }
    std::uint64_t change = begin_change(*turn);
    platform::CallScope::holding(turn, change);
    KESTRUM_FAULT_POINT("write:begun");
    // A store that failed half-way leaves the region cut off: readers then
    // see a broken text until the next write, never the mix.
    bool stored = platform::store_text(bytes, text, static_cast<std::size_t>(zero - text) + 1);
    end_change(*turn, change);
    give_turn(*turn);
    platform::CallScope::holding(nullptr, 0);
    return stored ? Stored::done : Stored::unreachable;
}

}  // namespace

Stored store_text(platform::RegionHandle region, std::uint64_t turn_key, const char* text) {
    return store_under_turn(region, turn_key, text, nullptr);
}

Stored store_text_if_unchanged(platform::RegionHandle region, std::uint64_t turn_key, const char* text,
                               std::uint64_t expected_sequence) {
    return store_under_turn(region, turn_key, text, &expected_sequence);
}

namespace {

// The sequence a read copies under, for load_text to ask about.
struct Steady {
    Turn& turn;
    std::uint64_t sequence;

    static bool still(const void* context) {
        const auto* seen = static_cast<const Steady*>(context);
        return unchanged_since(seen->turn, seen->sequence);
    }
};

// One try at loading the text as it is under `sequence`: the platform knows
// the text for one whole text before a byte of it goes into the buffer, and
// the sequence is looked at again once it has.
platform::Loaded try_copy(Turn& turn, std::uint64_t sequence, platform::RegionBytes& bytes, char* buffer,
                          std::size_t buffer_size) {
    Steady seen{turn, sequence};
    platform::SteadyCheck still_steady{Steady::still, &seen};
    platform::Loaded loaded = platform::load_text(bytes, buffer, buffer_size, still_steady);
    return loaded == platform::Loaded::copied && !still_steady() ? platform::Loaded::changed : loaded;
}

// One try with no turn taken, which costs writers nothing; a writer that
// overtakes it is then held off by taking the turn for one more try. More
// tries without the turn would not help: a writer that overtook one begins
// its next write a moment after its last ends, so it overtakes them too.
constexpr int tries_without_turn = 1;

Read copy_text(Turn& turn, platform::RegionBytes& bytes, char* buffer, std::size_t buffer_size) {
    using platform::Loaded;
    Patience patience;
    for (int tries = 0;; ++tries) {
        // A write seen in progress at the start is waited for by taking the
        // turn: the writer would begin its next write as soon as this one
        // ends, overtaking a try as well. Such a reader does not claim the
        // next turn, so that readers arriving together do not queue ahead
        // of the writer; one whose try was overtaken does, so that writers
        // cannot starve it. What the read copies is checked as on every
        // try, whatever the hint said.
        bool overtaken = tries == tries_without_turn;
        bool holding = overtaken || (tries == 0 && write_in_progress(turn));
        if (holding && !(overtaken ? take_next_turn(turn, patience) : take_turn(turn, patience))) return Read::busy;
        if (holding) platform::CallScope::holding(&turn, 0);
        std::optional<std::uint64_t> sequence =
            holding ? sequence_while_holding(turn) : steady_sequence(turn, patience);
        Loaded loaded = sequence ? try_copy(turn, *sequence, bytes, buffer, buffer_size) : Loaded::failed;
        if (holding) {
            give_turn(turn);
            platform::CallScope::holding(nullptr, 0);
        }
        if (!sequence) return Read::busy;
        switch (loaded) {
            case Loaded::copied: return Read::done;
            case Loaded::broken: return Read::busy;
            case Loaded::failed: return Read::absent;
            case Loaded::no_zero: return Read::no_zero;
            case Loaded::too_small: return Read::too_small;
            case Loaded::changed: break;
        }
        // Holding the turn, nothing of kestrum's can change the text; a peer
        // that writes with plain copies still can, and is not waited for.
        if (holding) return Read::busy;
    }
}

// Copies the text of the opened `bytes` under the turn of `turn_key`, and
// gives the bytes back.
Read copy_and_close(platform::RegionBytes& bytes, std::uint64_t turn_key, char* buffer, std::size_t buffer_size) {
    Turn* turn = turn_for(turn_key);
    Read result = turn != nullptr ? copy_text(*turn, bytes, buffer, buffer_size) : Read::absent;
    bool closed = platform::close_bytes(bytes);
    return result == Read::done && !closed ? Read::not_closed : result;
}

}  // namespace

Read read_text(const Name& name, char* buffer, std::size_t buffer_size) {
    platform::RegionBytes bytes;
    if (!platform::open_for_reading(name, bytes)) return Read::absent;
    return copy_and_close(bytes, bytes.turn_key, buffer, buffer_size);
}

Read read_held_text(platform::RegionHandle region, std::uint64_t turn_key, char* buffer, std::size_t buffer_size) {
    platform::RegionBytes bytes;
    if (!platform::open_for_writing(region, bytes)) return Read::absent;
    return copy_and_close(bytes, turn_key, buffer, buffer_size);
}

}  // namespace kestrum
