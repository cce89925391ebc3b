// The protocol's reader on its own: a table of inputs, each fed whole, a
// byte at a time and split in two at every point, which must all give the
// same replies and the same refusal; then the bound on what it keeps, and
// its work on a large reply fed a byte at a time.
#include <cstdio>
#include <string>
#include <vector>

#include "redis/resp_reader.h"

namespace {

int failures = 0;

void fail(const std::string& what, const std::string& why) {
    std::printf("FAIL: %s: %s\n", what.c_str(), why.c_str());
    ++failures;
}

// A reply written out plainly, to compare and to show.
std::string shown(const Reply& reply) {
    switch (reply.kind) {
        case Reply::Kind::nil: return "nil";
        case Reply::Kind::string: return "'" + reply.text + "'";
        case Reply::Kind::integer: return std::to_string(reply.integer);
        case Reply::Kind::status: return "+" + reply.text;
        case Reply::Kind::error: return "-" + reply.text;
        case Reply::Kind::array: break;
    }
    std::string out = "[";
    for (const Reply& element : reply.elements) out += (out.size() > 1 ? " " : "") + shown(element);
    return out + "]";
}

// Feeds `pieces` in turn, taking the replies as they come: the replies, then
// "refused: " and the reason if there was one.
std::string outcome(const std::vector<std::string>& pieces, const RespLimits& limits = {}) {
    RespReader reader(limits);
    std::string out;
    for (const std::string& piece : pieces) {
        bool accepted = reader.feed(piece.data(), piece.size());
        if (reader.kept() > limits.most_kept) return "kept " + std::to_string(reader.kept()) + " bytes";
        Reply reply;
        while (reader.take(reply)) out += shown(reply) + " ";
        if (!accepted) return out + "refused: " + reader.refusal();
    }
    return out;
}

std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

struct Case {
    const char* what;
    std::string input;
    std::string expected;  // replies shown, then "refused: " and the reason's start
};

const std::string long_line(64 * 1024, 'x');

const std::vector<Case> cases = {
    {"a status", "+OK\r\n", "+OK "},
    {"an error", "-ERR no such key\r\n", "-ERR no such key "},
    {"an empty status", "+\r\n", "+ "},
    {"integers at both ends", ":0\r\n:-9223372036854775808\r\n:9223372036854775807\r\n",
     "0 -9223372036854775808 9223372036854775807 "},
    {"an integer past the largest", ":9223372036854775808\r\n", "refused: an integer beyond 64 bits"},
    {"an integer past the smallest", ":-9223372036854775809\r\n", "refused: an integer beyond 64 bits"},
    {"an integer with a letter", ":12a\r\n", "refused: an integer that is no number: \"12a\""},
    {"an integer with a plus sign", ":+5\r\n", "refused: an integer that is no number"},
    {"an integer of no digits", ":\r\n", "refused: an integer that is no number"},
    {"a minus sign alone", ":-\r\n", "refused: an integer that is no number"},
    {"bulk strings", "$3\r\nfoo\r\n$0\r\n\r\n$4\r\na\r\nb\r\n", "'foo' '' 'a\r\nb' "},
    {"a nil bulk", "$-1\r\n", "nil "},
    {"a bulk of a negative length", "$-2\r\n", "refused: a bulk string of -2 bytes"},
    {"a bulk longer than the bound", "$9999999999\r\n", "refused: a bulk string of 9999999999 bytes, longer than 8388608"},
    {"a bulk length past 64 bits", "$99999999999999999999\r\n", "refused: a bulk string's length beyond 64 bits"},
    {"a bulk not ended by CR LF", "$3\r\nfooXY", "refused: a bulk string of 3 bytes not ended by CR LF"},
    {"a nil array", "*-1\r\n", "nil "},
    {"an empty array", "*0\r\n", "[] "},
    {"an array of a negative count", "*-2\r\n", "refused: an array of -2 elements"},
    {"an array of too many elements", "*1000001\r\n", "refused: an array of 1000001 elements, more than 1000000"},
    {"an array count past 64 bits", "*9223372036854775808\r\n", "refused: an array's length beyond 64 bits"},
    {"arrays in an array, with nils", "*3\r\n*2\r\n:1\r\n$-1\r\n*-1\r\n*1\r\n*0\r\n", "[[1 nil] nil [[]]] "},
    {"arrays nested as deep as allowed", repeated("*1\r\n", 8) + ":7\r\n", "[[[[[[[[7]]]]]]]] "},
    {"arrays nested too deep", repeated("*1\r\n", 9) + ":7\r\n", "refused: arrays nested more than 8 deep"},
    {"a reply of no known type", "?\r\n", "refused: a reply of no known type: \"?\""},
    {"a reply of a later protocol's type", "%1\r\n+a\r\n+b\r\n", "refused: a reply of no known type: \"%\""},
    {"a bad type byte after good replies", "+OK\r\n:1\r\n\x01", "+OK 1 refused: a reply of no known type: \"\\x01\""},
    {"an empty line", "\r\n", "refused: a reply of no known type: \"\\x0d\""},
    {"a line ended by LF alone", "+OK\n", "refused: a line ended by LF alone"},
    {"a CR inside a line", "+O\rK\r\n", "refused: a CR not followed by LF"},
    {"a line as long as allowed", "+" + long_line + "\r\n", "+" + long_line + " "},
    {"a line longer than allowed", "+" + long_line + "x\r\n", "refused: a line longer than 65536 bytes"},
    {"a long line refused before its end", "+" + long_line + "x", "refused: a line longer than 65536 bytes"},
    {"an incomplete status", "+OK\r", ""},
    {"an incomplete bulk", "$3\r\nfo", ""},
    {"an incomplete array", "*2\r\n:1\r\n", ""},
};

void check_cases() {
    for (const Case& each : cases) {
        std::vector<std::vector<std::string>> feedings = {{each.input}, {}};
        for (char byte : each.input) feedings[1].push_back(std::string(1, byte));
        // Every split in two, for the short inputs: a CR and its LF, a
        // length and its bytes, apart.
        for (std::size_t at = 1; each.input.size() < 200 && at < each.input.size(); ++at)
            feedings.push_back({each.input.substr(0, at), each.input.substr(at)});
        for (const std::vector<std::string>& pieces : feedings) {
            std::string got = outcome(pieces);
            if (got.compare(0, each.expected.size(), each.expected) != 0 ||
                (each.expected.find("refused") == std::string::npos && got.size() != each.expected.size())) {
                fail(std::string(each.what) + " in " + std::to_string(pieces.size()) + " pieces",
                     "got \"" + got.substr(0, 200) + "\", not \"" + each.expected.substr(0, 200) + "\"");
                break;
            }
        }
    }
}

// Everything held counts, the replies not yet taken too, and taking them
// makes room again.
void check_bound_on_kept() {
    RespLimits limits;
    limits.longest_line = 100;
    limits.most_kept = 1000;
    std::string reply = "$100\r\n" + std::string(100, 'y') + "\r\n";
    std::string untaken = outcome({repeated(reply, 20)}, limits);
    if (untaken.find("refused: ") == std::string::npos || untaken.find("past the bound of 1000") == std::string::npos)
        fail("replies left untaken past the bound", "got \"" + untaken.substr(untaken.size() - 80) + "\"");
    std::vector<std::string> one_by_one(20, reply);
    if (outcome(one_by_one, limits).find("refused") != std::string::npos)
        fail("replies taken as they come", "refused: " + outcome(one_by_one, limits));
    std::string announced = outcome({"$999\r\n"}, limits);
    if (announced.find("refused: a bulk string of 999 bytes, with 0 already kept, past the bound of 1000") != 0)
        fail("a bulk that could not fit", "got \"" + announced + "\"");
    std::string elements = outcome({"*100\r\n" + repeated(":1\r\n", 100)}, limits);
    if (elements.find("refused: replies of ") != 0 || elements.find("past the bound of 1000") == std::string::npos)
        fail("an array whose elements do not fit", "got \"" + elements + "\"");
}

// A reply of 999,999 elements fed a byte at a time is looked at about once
// a byte; a parse that started again on every feed would look at some
// 10^13 bytes.
void check_linear_work() {
    const int count = 999999;
    std::string input = "*" + std::to_string(count) + "\r\n" + repeated("$1\r\nx\r\n", count);
    RespReader reader;
    for (char byte : input) {
        if (!reader.feed(&byte, 1)) return fail("a large array a byte at a time", reader.refusal());
    }
    Reply reply;
    if (!reader.take(reply) || reply.elements.size() != static_cast<std::size_t>(count) ||
        reply.elements.back().text != "x")
        return fail("a large array a byte at a time", "not read whole");
    std::printf("%zu bytes fed a byte at a time, %llu looked at\n", input.size(),
                static_cast<unsigned long long>(reader.examined()));
    if (reader.examined() > 2 * input.size()) fail("a large array a byte at a time", "looked at too many bytes");
    if (reader.kept() != 0) fail("a large array taken", std::to_string(reader.kept()) + " bytes still kept");
}

}  // namespace

int main() {
    check_cases();
    check_bound_on_kept();
    check_linear_work();
    std::printf("%s\n", failures == 0 ? "all passed" : "some failed");
    return failures == 0 ? 0 : 1;
}
