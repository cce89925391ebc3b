// The library's calls made from the test process itself, with the checks the
// tests share.
#ifndef KESTRUM_TESTS_LOCAL_CALLS_H
#define KESTRUM_TESTS_LOCAL_CALLS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "platform/region.h"

constexpr int page = 4096;
constexpr int change_mark = static_cast<int>(kestrum::platform::change_mark_size);

// The capacity of a region created with `size` (platform::capacity_for).
constexpr int capacity_for(int size) {
    return static_cast<int>(kestrum::platform::capacity_for(static_cast<std::size_t>(size), page));
}

// The results of the three calls, named as include/kestrum.h gives them.
namespace result {
constexpr int done = 0;
constexpr int refused = -1;       // mmfwrite: an argument, a full table; mmfread: every failure
constexpr int not_created = -2;   // mmfwrite: the region can be neither created nor joined
constexpr int not_mapped = -3;    // mmfwrite: the region just created or joined cannot be mapped
constexpr int does_not_fit = -4;  // mmfwrite: the text and its zero exceed the region's capacity
constexpr int writer_stuck = -5;  // mmfwrite: another process's write did not end within the bound
}  // namespace result

struct ReadBack {
    int result;
    std::string text;
    // Nothing was written into the buffer beyond the text and its zero, or
    // nothing at all when the read failed.
    bool rest_untouched;
};

inline ReadBack read_here(const std::string& name) {
    std::vector<char> buffer(1 << 17, '#');
    int result = library().read(buffer.data(), name.c_str(), 0, 0);
    std::string text = result == 0 ? std::string(buffer.data()) : std::string();
    auto rest = buffer.begin() + (result == 0 ? text.size() + 1 : 0);
    bool untouched = std::all_of(rest, buffer.end(), [](char c) { return c == '#'; });
    return {result, text, untouched};
}

inline int write_here(const std::string& text, const std::string& name, int size = page) {
    return library().write(text.c_str(), name.c_str(), size, 0);
}

inline void expect_text(const std::string& name, const std::string& text) {
    ReadBack got = read_here(name);
    EXPECT_EQ(got.result, 0) << name;
    EXPECT_EQ(got.text, text) << name;
    EXPECT_TRUE(got.rest_untouched) << name;
}

inline void expect_gone(const std::string& name) {
    ReadBack got = read_here(name);
    EXPECT_EQ(got.result, -1) << name;
    EXPECT_TRUE(got.rest_untouched) << name;
}

#endif
