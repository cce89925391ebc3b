// How a Windows region holds its text, and how a read knows the text is
// whole: plain copies into and out of a view of the region, with the change
// mark (change_mark.h) set while a store is under way.
//
// Holds: store_text, load_text.
// Relies on: the views that regions.cpp maps; the change mark; the zero
// scan (find_zero.h).

#include <atomic>
#include <cstring>

#include "../../find_zero.h"
#include "../region.h"
#include "change_mark.h"

namespace kestrum::platform {

bool store_text(const RegionBytes& bytes, const char* text, std::size_t count) {
    if (count == 0) return false;
    mark_of(bytes).store(mark_changing, std::memory_order_relaxed);
    // The mark is set before any byte of the text changes.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(bytes.view, text, count);
    // Every byte of the text is in place before the mark is cleared; bytes
    // that do not end with a zero are no whole text, and keep it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (text[count - 1] == '\0') mark_of(bytes).store(mark_clear, std::memory_order_relaxed);
    return true;
}

Loaded load_text(RegionBytes& bytes, char* buffer, std::size_t buffer_size, const SteadyCheck& still_steady) {
    // The view is measured in place: nothing goes into the buffer before the
    // text is known to be whole.
    const char* zero = find_zero(bytes.view, bytes.capacity);
    // The mark is read after the text's bytes, so that a text read while a
    // store changed it shows the mark that store set; pairs with the fence
    // after the mark is set in store_text. (On x86 loads are never passed by
    // later loads, and this fence only keeps the compiler from moving them.)
    std::atomic_thread_fence(std::memory_order_acquire);
    bool whole = mark_of(bytes).load(std::memory_order_relaxed) != mark_changing;
    if (!still_steady()) return Loaded::changed;
    if (!whole) return Loaded::broken;
    if (zero == nullptr) return Loaded::no_zero;
    std::size_t length = static_cast<std::size_t>(zero - bytes.view);
    if (length >= buffer_size) return Loaded::too_small;
    std::memcpy(buffer, bytes.view, length + 1);
    return Loaded::copied;
}

}  // namespace kestrum::platform
