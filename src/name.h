// How the library knows a name: its bytes, their count, and one hash of them
// that every part uses (the region table, the turn table, region files), so
// that all processes and builds agree on it.
#ifndef KESTRUM_NAME_H
#define KESTRUM_NAME_H

#include <cstddef>
#include <cstdint>

#include "platform/region.h"

namespace kestrum {

using platform::Name;

// 64-bit FNV-1a: cheap, and the same on every platform and bitness.
inline std::uint64_t hash_of(const char* bytes, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    return hash;
}

inline Name name_of(const char* text, std::size_t length) { return {text, length, hash_of(text, length)}; }

}  // namespace kestrum

#endif
