#include "exchange.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

platform::RegionHandle create_or_join(const Name& name, std::uint32_t size) {
    // A size of 0 stays 0, which the system refuses, as it refuses a bare
    // region of no bytes.
    return platform::create_or_open_region(name, size == 0 ? 0 : size + platform::change_mark_size);
}

Stored store_text(platform::RegionHandle region, std::uint64_t turn_key, const char* text) {
    Turn* turn = turn_for(turn_key);
    platform::RegionBytes bytes;
    if (turn == nullptr || !platform::open_for_writing(region, bytes)) return Stored::unreachable;
    WriteAccess access(bytes);
    const char* zero = find_zero(text, bytes.capacity);
    if (zero == nullptr) return Stored::does_not_fit;

    if (!take_turn(*turn, wait_deadline())) return Stored::busy;
    begin_change(*turn);
    KESTRUM_FAULT_POINT("write:begun");
    // A copy that failed half-way leaves the region cut off: readers then see
    // a broken text until the next write, never the mix.
    bool copied = platform::copy_in(bytes, text, static_cast<std::size_t>(zero - text) + 1);
    end_change(*turn);
    give_turn(*turn);
    return copied ? Stored::done : Stored::unreachable;
}

namespace {

enum class Attempt { copied, changed, broken, failed, no_zero, too_small };

// The length of the text that starts with the `first_count` bytes of
// `first`: the zero is looked for there and then in further pieces copied out
// of the region, up to its capacity, which is the length when there is none.
// False when the region cannot be read.
bool measure(platform::RegionBytes& bytes, const char* first, std::size_t first_count, std::size_t& length) {
    if (const char* zero = find_zero(first, first_count)) {
        length = static_cast<std::size_t>(zero - first);
        return true;
    }
    char piece[piece_size];
    for (std::size_t offset = first_count; offset < bytes.capacity; offset += piece_size) {
        std::size_t count = std::min(piece_size, bytes.capacity - offset);
        if (!platform::copy_out(bytes, offset, piece, count)) return false;
        if (const char* zero = find_zero(piece, count)) {
            length = offset + static_cast<std::size_t>(zero - piece);
            return true;
        }
    }
    length = bytes.capacity;
    return true;
}

// Copies the text whose whole write put its zero at `length`, as the
// region's record says, into `buffer`: the bytes up to the first zero, which
// may come sooner. The text beyond the first piece is looked at one piece at
// a time before any of it goes into the buffer, so that no byte after the
// first zero ever does. False when the region cannot be read, or when no
// zero is there any more (a write overtook the copy).
bool copy_recorded_text(platform::RegionBytes& bytes, const char* first, std::size_t first_count,
                        std::size_t length, char* buffer) {
    if (const char* zero = find_zero(first, std::min(first_count, length + 1))) {
        std::memcpy(buffer, first, static_cast<std::size_t>(zero - first) + 1);
        return true;
    }
    std::memcpy(buffer, first, first_count);
    char piece[piece_size];
    for (std::size_t offset = first_count; offset <= length; offset += piece_size) {
        std::size_t count = std::min(piece_size, length + 1 - offset);
        if (!platform::copy_out(bytes, offset, piece, count)) return false;
        const char* zero = find_zero(piece, count);
        std::memcpy(buffer + offset, piece, zero != nullptr ? static_cast<std::size_t>(zero - piece) + 1 : count);
        if (zero != nullptr) return true;
    }
    return false;
}

// One try at copying the text as it is under `sequence`. The text's length
// comes first, from the region's own record of it or found in pieces copied
// out of it, and is known to be the length of one whole text before a byte
// goes into the buffer; so a try that a write spoils writes at most that
// text and its zero.
Attempt try_copy(Turn& turn, std::uint64_t sequence, platform::RegionBytes& bytes, char* buffer,
                 std::size_t buffer_size) {
    char first[first_piece_size];
    std::size_t first_count = std::min(first_piece_size, bytes.capacity);
    if (!platform::copy_out(bytes, 0, first, first_count)) return Attempt::failed;
    std::size_t length = bytes.text_length;
    bool recorded = length != platform::unknown_length;
    if (!recorded && !measure(bytes, first, first_count, length)) return Attempt::failed;
    // A writer that died in the middle left the region cut off.
    bool whole = platform::is_whole(bytes, length, first, first_count);
    if (!unchanged_since(turn, sequence)) return Attempt::changed;
    if (!whole) return Attempt::broken;
    if (length == bytes.capacity) return Attempt::no_zero;
    if (length >= buffer_size) return Attempt::too_small;

    if (recorded) {
        if (!copy_recorded_text(bytes, first, first_count, length, buffer)) return Attempt::changed;
    } else if (length < first_count) {
        // A text within the first piece is already here, as one whole text.
        std::memcpy(buffer, first, length + 1);
        return Attempt::copied;
    } else if (!platform::copy_out(bytes, 0, buffer, length + 1)) {
        return Attempt::failed;
    }
    return unchanged_since(turn, sequence) ? Attempt::copied : Attempt::changed;
}

// Tries with no turn taken, which costs writers nothing; writers that keep
// overtaking the copy are then held off by taking the turn for one more try.
constexpr int tries_without_turn = 4;

Read copy_text(Turn& turn, platform::RegionBytes& bytes, char* buffer, std::size_t buffer_size) {
    std::uint64_t deadline = wait_deadline();
    for (int tries = 0;; ++tries) {
        bool holding = tries == tries_without_turn;
        if (holding && !take_next_turn(turn, deadline)) return Read::busy;
        std::optional<std::uint64_t> sequence =
            holding ? sequence_while_holding(turn) : steady_sequence(turn, deadline);
        Attempt attempt = sequence ? try_copy(turn, *sequence, bytes, buffer, buffer_size) : Attempt::failed;
        if (holding) give_turn(turn);
        if (!sequence) return Read::busy;
        switch (attempt) {
            case Attempt::copied: return Read::done;
            case Attempt::broken: return Read::busy;
            case Attempt::failed: return Read::absent;
            case Attempt::no_zero: return Read::no_zero;
            case Attempt::too_small: return Read::too_small;
            case Attempt::changed: break;
        }
        // Holding the turn, nothing of kestrum's can change the text; a peer
        // that writes with plain copies still can, and is not waited for.
        if (holding) return Read::busy;
    }
}

}  // namespace

Read read_text(const Name& name, char* buffer, std::size_t buffer_size) {
    platform::RegionBytes bytes;
    if (!platform::open_for_reading(name, bytes)) return Read::absent;
    Turn* turn = turn_for(bytes.turn_key);
    Read result = turn != nullptr ? copy_text(*turn, bytes, buffer, buffer_size) : Read::absent;
    bool closed = platform::close_bytes(bytes);
    return result == Read::done && !closed ? Read::not_closed : result;
}

}  // namespace kestrum
