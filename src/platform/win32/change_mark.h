// The change mark of a Windows region: its last change_mark_size bytes
// (region.h), one 8-byte word that is one of two words of the library's own
// while the library writes the region. Nothing of the library's goes in
// front of the text, so a program that shares regions with plain copies reads
// and writes the same format as before; if such a program writes a text that
// runs into the mark, the word there is neither of the two, and a read takes
// the whole view for the text. How a store and a load use it is in bytes.cpp.
#ifndef KESTRUM_PLATFORM_WIN32_CHANGE_MARK_H
#define KESTRUM_PLATFORM_WIN32_CHANGE_MARK_H

#include <atomic>
#include <cstdint>

#include "../region.h"

namespace kestrum::platform {

// "kestrum0": the last store ended. "kestrum1": a store is under way, or was
// cut off.
inline constexpr std::uint64_t mark_clear = 0x6b65737472756d30;
inline constexpr std::uint64_t mark_changing = 0x6b65737472756d31;

// 32-bit and 64-bit processes share regions: the mark is one 8-byte word in
// both, at the end of a view that is whole pages long, so always aligned.
static_assert(change_mark_size == sizeof(std::uint64_t) && alignof(std::atomic<std::uint64_t>) == 8 &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "the change mark is laid out alike in every build");

inline std::atomic<std::uint64_t>& mark_of(const RegionBytes& bytes) {
    return *reinterpret_cast<std::atomic<std::uint64_t>*>(bytes.view + bytes.size - change_mark_size);
}

}  // namespace kestrum::platform

#endif
