// What the bridge's tables of cases share: a check that says and counts a
// case that does not hold (each test's main returns failures == 0), and
// replies made as the protocol's reader gives them.
#ifndef KESTRUM_TOOLS_BRIDGE_TABLE_TEST_H
#define KESTRUM_TOOLS_BRIDGE_TABLE_TEST_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "redis/resp_reader.h"

inline int failures = 0;

inline void expect(bool holds, const std::string& what) {
    if (holds) return;
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
}

inline Reply of_kind(Reply::Kind kind, const std::string& text) {
    Reply reply;
    reply.kind = kind;
    reply.text = text;
    return reply;
}

inline Reply string(const std::string& text) { return of_kind(Reply::Kind::string, text); }

inline Reply integer(long long value) {
    Reply reply;
    reply.kind = Reply::Kind::integer;
    reply.integer = value;
    return reply;
}

inline Reply array(std::vector<Reply> elements) {
    Reply reply;
    reply.kind = Reply::Kind::array;
    reply.elements = std::move(elements);
    return reply;
}

#endif
