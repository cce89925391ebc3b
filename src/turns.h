// How writers of one region take turns, and how a reader knows that the text
// it copied is one whole text: a turn and a sequence counter per region, in
// the turn table that every process shares.
//
// The turn table, described here once: 1 MiB of memory, 16384 turns of 64
// bytes each (Turn, below), zero when first made, laid out alike in 32-bit
// and 64-bit processes. There is one per user on Linux, the file "turns" in
// the user's directory (linux/files.h), and one per session on Windows, the
// file mapping named in win32/turn_table_name.h. Every process maps it at
// its first need and keeps it mapped until it ends, and the library never
// removes it, so that no two processes take the same turn in two tables.
// (Natively a process whose table file something else removed moves to the
// table made since, for its later calls.)
//
// Memory ordering, written once here (the pattern of a sequence lock):
// - A writer holds the turn while it writes. It makes the sequence odd, then
//   changes the text, then makes the sequence even again. Full fences keep
//   each step apart, also from bytes that the kernel moves for us (pwritev,
//   preadv) and from string instructions inside memcpy, which plain x86
//   ordering alone does not cover.
// - A reader notes an even sequence, copies, fences, and looks again: the
//   same value means that no write touched the text in between.
// The turn names its holder's process by a token that the platform can tell
// ended or not for certain (platform::this_process), so a turn left by a
// holder that died is taken over rather than waited for, and a token that
// names no live process, garbage among them, is taken over too. A holder
// that is alive is never robbed, even when it is stopped: its copy could go
// on at any moment, and nothing could then undo the mix. It is waited for
// while the turn shows progress, and then for platform::wait_bound_ms more
// (Patience), so a writer that only waits for a processor is waited for,
// and one that is stopped holds a call up for that bound. A writer gives
// the turn back, and ends its change, only if they are still its own, so a
// late one never undoes another's.
//
// A region's slot is chosen by its turn key (platform::turn_key), so that
// every name that reaches the region takes the same turn. Regions that share
// a slot share its turn and sequence. What a writer that died left
// half-written is therefore not told by the sequence, which the next writer
// of any of those regions moves on, but by the region itself
// (platform::store_text).
#ifndef KESTRUM_TURNS_H
#define KESTRUM_TURNS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/region.h"

namespace kestrum {

struct alignas(64) Turn {
    std::atomic<std::uint64_t> holder;    // 0, or the token of the process whose turn it is
    std::atomic<std::uint64_t> sequence;  // odd while a write is in progress
    std::atomic<std::uint64_t> next;      // 0, or the token of a process that has waited long
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "turn words are shared between processes");
// 32-bit and 64-bit processes share one table, so a turn is laid out the same
// in both: three 8-byte words at fixed offsets in 64 bytes of their own.
// Plain 64-bit integers are aligned to 4 bytes inside a struct on 32-bit x86;
// the atomic ones are aligned to 8, which keeps each word in one cache line.
static_assert(alignof(std::atomic<std::uint64_t>) == 8, "turn words are aligned alike in every build");
static_assert(sizeof(Turn) == 64 && alignof(Turn) == 64, "turns are laid out alike in every build");
static_assert(offsetof(Turn, holder) == 0 && offsetof(Turn, sequence) == 8 && offsetof(Turn, next) == 16,
              "turn words are laid out alike in every build");

// How many turns the table holds (platform::turn_table_size).
inline constexpr std::size_t turn_count = platform::turn_table_size / sizeof(Turn);

// The turn of the regions whose turn key (platform::turn_key) is `key`;
// regions that share a slot share a turn, which costs them only waiting.
// Null when the table cannot be had.
Turn* turn_for(std::uint64_t key);

// How long a call waits for others. It waits for as long as the turn it
// waits on makes progress (its holder or its sequence moves), and then for
// platform::wait_bound_ms more, counting only time in which the waiter
// itself ran. Time alone is not enough: on a machine with far more busy
// processes than processors, a live writer, or the waiter, may wait for a
// processor for longer than the bound while nothing is wrong.
class Patience {
public:
    Patience();
    // False once `turn` has shown no progress for the bound.
    bool lasts(const Turn& turn);

private:
    std::uint64_t holder_;
    std::uint64_t sequence_;
    std::uint64_t since_ms_;   // since when the turn has shown no progress, less the waiter's own absences
    std::uint64_t looked_ms_;  // when the waiter last looked
};

// Takes the turn, waiting for a live holder while `patience` lasts and
// taking it over from one that has ended. False when patience ran out. A process
// that has waited for a while claims the next turn, which the others leave
// to it for half the wait bound: a writer that gives the turn back and at
// once wants it again cannot keep the others out, and a claimant stopped
// while it waits holds nobody up for longer.
bool take_turn(Turn& turn, Patience& patience);
// The same for a process that has waited already, which claims the next turn
// at once.
bool take_next_turn(Turn& turn, Patience& patience);
// Gives the turn back, if this process still holds it.
void give_turn(Turn& turn);

// With the turn held: marks the text as changing, and returns the mark, and
// as whole again, if the mark is still the last.
std::uint64_t begin_change(Turn& turn);
void end_change(Turn& turn, std::uint64_t change);

// A sequence under which the texts of the slot hold still, waiting for a
// write in progress to end: an even one, or an odd one that a writer which
// ended in the middle of its write left behind, which only a new writer
// moves on. None when patience ran out.
std::optional<std::uint64_t> steady_sequence(Turn& turn, Patience& patience);

// The same, for a reader that holds the turn itself, so that nothing of the
// library's can change the texts.
std::uint64_t sequence_while_holding(Turn& turn);

// True when no write has begun since `sequence` was seen.
bool unchanged_since(Turn& turn, std::uint64_t sequence);

}  // namespace kestrum

#endif
