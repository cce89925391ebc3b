// The library's calls made from the test process itself, with the checks the
// tests share.
#ifndef KESTRUM_TESTS_LOCAL_CALLS_H
#define KESTRUM_TESTS_LOCAL_CALLS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"

constexpr int page = 4096;

struct ReadBack {
    int result;
    std::string text;
    bool buffer_untouched;  // meaningful when result != 0
};

inline ReadBack read_here(const std::string& name) {
    std::vector<char> buffer(1 << 20, '#');
    int result = library().read(buffer.data(), name.c_str(), 0, 0);
    bool untouched = std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == '#'; });
    return {result, result == 0 ? std::string(buffer.data()) : std::string(), untouched};
}

inline int write_here(const std::string& text, const std::string& name, int size = page) {
    return library().write(text.c_str(), name.c_str(), size, 0);
}

inline void expect_text(const std::string& name, const std::string& text) {
    ReadBack got = read_here(name);
    EXPECT_EQ(got.result, 0) << name;
    EXPECT_EQ(got.text, text) << name;
}

inline void expect_gone(const std::string& name) {
    ReadBack got = read_here(name);
    EXPECT_EQ(got.result, -1) << name;
    EXPECT_TRUE(got.buffer_untouched) << name;
}

#endif
