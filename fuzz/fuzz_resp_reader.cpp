// The protocol's reader on arbitrary bytes, with bounds taken from the
// first bytes of the input, small enough that every one of them is reached.
// Fed whole, a byte at a time, and in pieces of sizes the input chooses, it
// must give the same replies and the same refusal, never hold more than its
// bound after a feed, and look at each byte about once. A check that fails
// aborts, and so counts as a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "redis/resp_reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "kestrum: %s\n", what);
    std::abort();
}

struct Outcome {
    std::vector<Reply> replies;
    std::string refusal;
};

bool same(const Reply& left, const Reply& right) {
    if (left.kind != right.kind || left.text != right.text || left.integer != right.integer ||
        left.elements.size() != right.elements.size())
        return false;
    for (std::size_t i = 0; i < left.elements.size(); ++i) {
        if (!same(left.elements[i], right.elements[i])) return false;
    }
    return true;
}

bool same(const Outcome& left, const Outcome& right) {
    if (left.refusal != right.refusal || left.replies.size() != right.replies.size()) return false;
    for (std::size_t i = 0; i < left.replies.size(); ++i) {
        if (!same(left.replies[i], right.replies[i])) return false;
    }
    return true;
}

// Feeds `input` in pieces of the sizes `piece_size` gives, one after
// another, and takes the replies at the end, so that what is held at each
// point depends only on how far the parse has gone.
template <class PieceSize>
Outcome fed(const std::string& input, const RespLimits& limits, PieceSize piece_size) {
    RespReader reader(limits);
    for (std::size_t at = 0; at < input.size();) {
        std::size_t size = std::min(piece_size(), input.size() - at);
        bool accepted = reader.feed(input.data() + at, size);
        at += size;
        if (reader.kept() > limits.most_kept) fail("the reader kept more than its bound");
        if (!accepted) break;
    }
    if (reader.examined() > 2 * input.size()) fail("the reader looked at some bytes more than twice");
    Outcome outcome;
    Reply reply;
    while (reader.take(reply)) outcome.replies.push_back(std::move(reply));
    outcome.refusal = reader.refusal();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    RespLimits limits;
    limits.longest_line = 1 + data[0] % 32;
    limits.longest_bulk = data[0] / 32 * 8;
    limits.most_elements = data[1] % 16;
    limits.deepest = 1 + data[1] / 16 % 8;
    limits.most_kept = limits.longest_line + 3 + std::size_t{data[2]} * 8;
    std::uint32_t random = data[3];
    std::string input(reinterpret_cast<const char*>(data) + 4, size - 4);

    Outcome whole = fed(input, limits, [&] { return input.size(); });
    Outcome bytes = fed(input, limits, [] { return std::size_t{1}; });
    Outcome pieces = fed(input, limits, [&] {
        random = random * 1103515245 + 12345;
        return std::size_t{1} + (random >> 16) % 16;
    });
    if (!same(whole, bytes)) fail("fed a byte at a time, the input gave other replies");
    if (!same(whole, pieces)) fail("fed in pieces, the input gave other replies");
    return 0;
}
