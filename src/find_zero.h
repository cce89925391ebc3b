// The first zero byte in a run of bytes. On x86 a scan of 64 bytes per step,
// the same code in every build, so that the native tests, sanitizers and
// fuzzers run exactly what the DLL ships; memchr elsewhere.
#ifndef KESTRUM_FIND_ZERO_H
#define KESTRUM_FIND_ZERO_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#define KESTRUM_SSE2_FIND_ZERO 1
#include <emmintrin.h>
#endif

namespace kestrum {

#if KESTRUM_SSE2_FIND_ZERO

// The aligned loads below may read past a host's zero, though never past the
// limit nor into another page. The sanitizers would take those bytes for an
// overflow of the host's string, so they are not instrumented; the tests and
// fuzzers check the scan's answer instead.
#define KESTRUM_SCAN __attribute__((target("sse2"), no_sanitize_address, no_sanitize_thread))

// Bit i is set when byte i of the aligned 16 bytes at `at` is zero.
KESTRUM_SCAN inline int zeros_in_16(const char* at) {
    __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128()));
}

// True when the aligned 64 bytes at `at` hold a zero.
KESTRUM_SCAN inline bool zero_in_64(const char* at) {
    const auto* blocks = reinterpret_cast<const __m128i*>(at);
    __m128i low = _mm_min_epu8(_mm_load_si128(blocks), _mm_load_si128(blocks + 1));
    __m128i high = _mm_min_epu8(_mm_load_si128(blocks + 2), _mm_load_si128(blocks + 3));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(low, high), _mm_setzero_si128())) != 0;
}

// The msvcrt memchr that a DLL links scans byte by byte, twenty times slower
// than copying the same bytes; this looks at 64 bytes per step. Loads are
// aligned to their own size, so none crosses a page, and none touches a page
// beyond the one that holds the zero byte or the limit.
KESTRUM_SCAN inline const char* find_zero(const char* bytes, std::size_t limit) {
    const char* at = bytes;
    const char* end = bytes + limit;
    auto misalignment = [](const char* p, std::uintptr_t alignment) {
        return reinterpret_cast<std::uintptr_t>(p) % alignment;
    };
    for (; at < end && misalignment(at, 16) != 0; ++at) {
        if (*at == '\0') return at;
    }
    for (; end - at >= 16 && misalignment(at, 64) != 0; at += 16) {
        if (int found = zeros_in_16(at)) return at + __builtin_ctz(static_cast<unsigned>(found));
    }
    while (end - at >= 64 && !zero_in_64(at)) at += 64;
    // The zero, if there is one, is in the next 64 bytes or in the last few.
    for (; end - at >= 16; at += 16) {
        if (int found = zeros_in_16(at)) return at + __builtin_ctz(static_cast<unsigned>(found));
    }
    for (; at < end; ++at) {
        if (*at == '\0') return at;
    }
    return nullptr;
}

#else

inline const char* find_zero(const char* bytes, std::size_t limit) {
    return static_cast<const char*>(std::memchr(bytes, '\0', limit));
}

#endif

}  // namespace kestrum

#endif
