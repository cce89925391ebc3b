// A reader of the Redis protocol (RESP 2), free of any platform: bytes are
// fed in as they come, in pieces of any size, and whole replies taken out.
// Each byte is looked at once: a line is searched from where the last search
// stopped, a bulk string waits until all of it is here, and the arrays being
// built are kept on a stack, so a reply that comes a byte at a time costs no
// more than one that comes at once.
//
// Nothing from the server is trusted. Every length is bounded before any
// room is made for it, and so is everything the reader keeps: the input not
// yet parsed, the replies being built and those not yet taken. Past a bound,
// or on bytes that are not the protocol, the reader refuses for good and
// says why; of what it kept, only the replies already whole stay, to take.
#ifndef KESTRUM_TOOLS_REDIS_RESP_READER_H
#define KESTRUM_TOOLS_REDIS_RESP_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct Reply {
    enum class Kind { nil, string, integer, array, status, error };
    Kind kind = Kind::nil;
    std::string text;  // of a string, status or error
    long long integer = 0;
    std::vector<Reply> elements;

    bool is_string() const { return kind == Kind::string; }
};

// The reader's bounds, with the link's defaults. The elements of an array
// cost sizeof(Reply) each in memory (72 bytes on 64-bit builds, 56 on
// 32-bit), so most_kept leaves room for an array of most_elements. Room for
// the longest line is found before each line is read, so most_kept must be
// well above longest_line.
struct RespLimits {
    std::size_t longest_line = 64 * 1024;       // of a status, error, integer or length
    long long longest_bulk = 8 * 1024 * 1024;   // bytes of one bulk string
    long long most_elements = 1000000;          // of one array
    std::size_t deepest = 8;                    // arrays open inside one another
    std::size_t most_kept = 128 * 1024 * 1024;  // bytes held in all, see kept()
};

// One reader serves one connection, from one thread at a time.
class RespReader {
public:
    explicit RespReader(RespLimits limits = {});

    // Takes `size` more bytes and parses as far as they go. False once the
    // input is refused; refusal() then says why.
    bool feed(const char* data, std::size_t size);
    // The next whole reply, if one has come.
    bool take(Reply& reply);
    // How many whole replies wait to be taken.
    std::size_t ready() const { return built_.size(); }

    // Why the input was refused; empty while it has not been.
    const std::string& refusal() const { return refusal_; }
    // The bytes held: input not yet parsed, and the strings and element
    // slots of the replies built and not yet taken. Never beyond most_kept.
    std::size_t kept() const { return in_.size() - at_ + building_kept_ + replies_kept_; }
    // How many bytes the reader has looked at so far, to compare its work
    // with its input.
    std::uint64_t examined() const { return examined_; }

private:
    struct Open {
        Reply array;
        long long left = 0;  // elements still to come
    };
    struct Built {
        Reply reply;
        std::size_t kept = 0;  // the bytes it holds, as kept() counts them
    };

    bool parse();
    bool line(const char* begin, std::size_t size);
    bool number(const char* begin, std::size_t size, const char* what, long long& value);
    bool bulk_body();
    bool complete(Reply reply);
    bool keep(std::size_t bytes);
    bool has_room(std::size_t bytes) const;
    bool refuse_for_room(const std::string& what);
    bool refuse(std::string why);

    RespLimits limits_;
    std::string in_;
    std::size_t at_ = 0;        // the first byte of in_ not yet parsed
    std::size_t searched_ = 0;  // how far the line at at_ has been searched for its end
    long long bulk_ = -1;       // the length of the bulk string whose bytes are awaited, if any
    std::vector<Open> open_;    // the arrays being built, the innermost last
    std::size_t building_kept_ = 0;  // by the reply being built
    std::deque<Built> built_;
    std::size_t replies_kept_ = 0;  // by built_
    std::uint64_t examined_ = 0;
    std::string refusal_;
};

#endif
