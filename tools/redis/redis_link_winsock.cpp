// The Windows link: a small client of the Redis protocol (RESP 2) of our
// own over Winsock, since Debian has no Redis client for mingw-w64. It
// speaks only what the bridge needs: commands as arrays of bulk strings,
// and the five kinds of reply. The server's bytes are bounded before they
// are kept: no line, string, array or nesting beyond the limits below, and
// no more unparsed input than longest_input.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/clock.h"
#include "redis/redis_link.h"

namespace {

// Speaks the Redis protocol directly over a Winsock socket. Commands are encoded into one string
// and sent in pieces; received bytes collect in State's `in`, from which parse() builds Reply
// values by recursion. parse() keeps nothing between calls, so an incomplete reply is parsed again
// from its first byte after more input has come. run() waits for each reply under a deadline,
// while take_arrived() reads once and takes what is whole. Both remove from `in` only the bytes of
// whole replies, so the next parse starts at a reply's first byte.
constexpr std::size_t longest_line = 65536;
constexpr long long longest_string = 8 * 1024 * 1024;
constexpr long long most_elements = 1000000;
constexpr int deepest = 8;
// The bytes kept while a reply is incomplete: room for the longest string
// and what is around it. A server that sends more before a reply is whole
// is dropped.
constexpr std::size_t longest_input = 2 * longest_string;

// `incomplete` asks for more bytes and leaves the caller's position at the start of the reply;
// `bad` cannot be mended by more input, and the callers turn it into a failure of the link.
enum class Parsed { complete, incomplete, bad };

// A decimal number ending a line at `at`; moves `at` past the line.
Parsed number_line(const std::string& in, std::size_t& at, long long& number) {
    std::size_t end = in.find("\r\n", at);
    // A lone \r at the end of the input also counts as incomplete, since its \n may come with the
    // next read. The length test stops a number that never ends from being waited for.
    if (end == std::string::npos) return in.size() - at > longest_line ? Parsed::bad : Parsed::incomplete;
    std::size_t i = at;
    bool negative = i < end && in[i] == '-';
    if (negative) ++i;
    // A sign without digits is refused. Eighteen digits at most keep the value below 10^18, which
    // a long long holds, so the multiplication below cannot overflow.
    if (i == end || end - i > 18) return Parsed::bad;
    number = 0;
    for (; i < end; ++i) {
        if (in[i] < '0' || in[i] > '9') return Parsed::bad;
        number = number * 10 + (in[i] - '0');
    }
    if (negative) number = -number;
    at = end + 2;
    return Parsed::complete;
}

// One reply starting at `at`; on complete, `at` is moved past it.
Parsed parse(const std::string& in, std::size_t& at, Reply& reply, int depth) {
    if (at >= in.size()) return Parsed::incomplete;
    // The outermost reply has depth 0, so arrays may stand at depths 0 to 8, and an element inside
    // the one at depth 8 is refused. This bounds the recursion, and so the stack that a reply can
    // use.
    if (depth > deepest) return Parsed::bad;
    char kind = in[at];
    // Work goes on in `next`, and `at` moves only on complete, so that the caller can parse the
    // same reply again from its start.
    std::size_t next = at + 1;
    long long number = 0;
    switch (kind) {
        case '+':
        case '-': {
            std::size_t end = in.find("\r\n", next);
            if (end == std::string::npos) return in.size() - next > longest_line ? Parsed::bad : Parsed::incomplete;
            reply.kind = kind == '+' ? Reply::Kind::status : Reply::Kind::error;
            reply.text.assign(in, next, end - next);
            at = end + 2;
            return Parsed::complete;
        }
        case ':': {
            Parsed parsed = number_line(in, next, number);
            if (parsed != Parsed::complete) return parsed;
            reply.kind = Reply::Kind::integer;
            reply.integer = number;
            at = next;
            return Parsed::complete;
        }
        case '$': {
            Parsed parsed = number_line(in, next, number);
            if (parsed != Parsed::complete) return parsed;
            // A length of -1 is the protocol's null and has no body or second line end; an empty
            // string has length 0 and still ends in \r\n.
            if (number == -1) {
                reply.kind = Reply::Kind::nil;
                at = next;
                return Parsed::complete;
            }
            // Checked before the cast and the sum below, so a negative or huge length never
            // reaches the unsigned arithmetic.
            if (number < 0 || number > longest_string) return Parsed::bad;
            std::size_t length = static_cast<std::size_t>(number);
            // The body and its closing \r\n must both be there. For "$3\r\nabc\r\n", `next` is 4
            // and 9 - 4 = 5 bytes remain, just the 3 + 2 needed; `at` then moves to 9.
            if (in.size() - next < length + 2) return Parsed::incomplete;
            if (in.compare(next + length, 2, "\r\n") != 0) return Parsed::bad;
            reply.kind = Reply::Kind::string;
            reply.text.assign(in, next, length);
            at = next + length + 2;
            return Parsed::complete;
        }
        case '*': {
            Parsed parsed = number_line(in, next, number);
            if (parsed != Parsed::complete) return parsed;
            if (number == -1) {
                reply.kind = Reply::Kind::nil;
                at = next;
                return Parsed::complete;
            }
            if (number < 0 || number > most_elements) return Parsed::bad;
            reply.kind = Reply::Kind::array;
            // next_reply() passes the same Reply on each attempt, so elements left by an
            // incomplete one have to go first, or they would appear twice.
            reply.elements.clear();
            for (long long i = 0; i < number; ++i) {
                Reply element;
                // An element that is incomplete or bad makes the whole array so. `next` moves past
                // each whole element, and `at` only after the last.
                parsed = parse(in, next, element, depth + 1);
                if (parsed != Parsed::complete) return parsed;
                reply.elements.push_back(std::move(element));
            }
            at = next;
            return Parsed::complete;
        }
    }
    return Parsed::bad;
}

std::string encoded(const Command& command) {
    std::string out = "*" + std::to_string(command.size()) + "\r\n";
    for (const std::string& word : command) out += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
    return out;
}

}  // namespace

struct RedisLink::State {
    SOCKET socket = INVALID_SOCKET;
    std::string in;  // bytes read and not yet parsed
    std::string failure;
    ~State() {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }

    bool failed(const std::string& why) {
        failure = why;
        return false;
    }

    bool send_all(const std::string& out) {
        for (std::size_t sent = 0; sent < out.size();) {
            // Pieces of at most 1 MiB keep the length within the int that Winsock takes. send may
            // accept less than offered, so `sent` advances by what it returned.
            int count = ::send(socket, out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 20)), 0);
            if (count <= 0) return failed("the server took no more of the commands");
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Reads what has come, waiting for it at most the socket's timeout.
    bool receive() {
        char buffer[16384];
        int count = recv(socket, buffer, sizeof buffer, 0);
        if (count == 0) return failed("the server closed the connection");
        if (count < 0) return failed("the connection failed (Winsock error " + std::to_string(WSAGetLastError()) + ")");
        // Tested before the append, so `in` never grows past longest_input, 16777216 bytes.
        if (in.size() + static_cast<std::size_t>(count) > longest_input)
            return failed("the server broke the protocol: a reply longer than " + std::to_string(longest_input) + " bytes");
        in.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    // The next whole reply, read within redis_timeout_ms from now.
    bool next_reply(Reply& reply) {
        std::uint64_t deadline = microseconds_now() + redis_timeout_ms * 1000ull;
        for (;;) {
            std::size_t at = 0;
            // Parsed before any wait, as an earlier read may have brought this reply along with
            // the one before it.
            Parsed parsed = parse(in, at, reply, 0);
            if (parsed == Parsed::bad) return failed("the server broke the protocol");
            if (parsed == Parsed::complete) {
                // Only this reply's bytes go; those of later pipelined replies stay for the next
                // call.
                in.erase(0, at);
                return true;
            }
            std::uint64_t now = microseconds_now();
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket, &readable);
            // Set to 0 once the deadline has passed, since the unsigned difference would wrap to a
            // huge wait. Otherwise it is split into seconds and microseconds: 1500000 us becomes
            // {1, 500000}.
            std::uint64_t left = now < deadline ? deadline - now : 0;
            timeval timeout = {static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
            // Winsock ignores select's first argument, so 0 will do here.
            if (left == 0 || select(0, &readable, nullptr, nullptr, &timeout) <= 0)
                return failed("no whole reply within " + std::to_string(redis_timeout_ms / 1000) + " s");
            // Readable (or closed, which the read tells): it does not wait.
            if (!receive()) return false;
        }
    }
};

RedisLink::RedisLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
RedisLink::~RedisLink() = default;

std::unique_ptr<RedisLink> RedisLink::open(const std::string& host, int port, std::string& error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    // Winsock must already have been started in this process, or the lookup fails.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        error = "the host cannot be found";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    error = "the connection was refused";
    // Tries the addresses in the order the lookup gave them and stops at the first that connects.
    for (addrinfo* address = found; address != nullptr && state->socket == INVALID_SOCKET; address = address->ai_next) {
        SOCKET candidate = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (candidate == INVALID_SOCKET) continue;
        // Connected without blocking, so that the wait has a bound.
        u_long nonblocking = 1;
        ioctlsocket(candidate, FIONBIO, &nonblocking);
        bool connected = ::connect(candidate, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0;
        if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_SET(candidate, &writable);
            // Winsock reports a failed nonblocking connect in the except set, not the write set;
            // without it, select would sit out the whole timeout on a refusal.
            FD_ZERO(&failed);
            FD_SET(candidate, &failed);
            timeval timeout = {redis_timeout_ms / 1000, redis_timeout_ms % 1000 * 1000};
            int fault = 0;
            int fault_size = sizeof fault;
            connected = select(0, nullptr, &writable, &failed, &timeout) > 0 && FD_ISSET(candidate, &writable) &&
                        getsockopt(candidate, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&fault), &fault_size) == 0 &&
                        fault == 0;
            if (!connected && fault == 0) error = "no answer";
        }
        if (!connected) {
            closesocket(candidate);
            continue;
        }
        // Back to blocking mode, in which the send and receive timeouts set below take effect.
        nonblocking = 0;
        ioctlsocket(candidate, FIONBIO, &nonblocking);
        // Winsock takes these timeouts as a DWORD of milliseconds, not as a timeval.
        DWORD timeout = redis_timeout_ms;
        setsockopt(candidate, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        setsockopt(candidate, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        BOOL on = TRUE;
        // Without this, a small command could be held back until earlier data is acknowledged.
        setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(candidate, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
        state->socket = candidate;
    }
    // Freed only after the loop, which walks this list.
    freeaddrinfo(found);
    if (state->socket == INVALID_SOCKET) return nullptr;
    return std::unique_ptr<RedisLink>(new RedisLink(std::move(state)));
}

bool RedisLink::send(const std::vector<Command>& commands) {
    std::string out;
    for (const Command& command : commands) out += encoded(command);
    return state_->send_all(out);
}

bool RedisLink::run(const std::vector<Command>& commands, std::vector<Reply>& replies) {
    replies.clear();
    if (!send(commands)) return false;
    // Each next_reply() starts a deadline of its own, so a pipeline may take longer in all than
    // redis_timeout_ms. On failure, `replies` keeps those that came before.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        Reply reply;
        if (!state_->next_reply(reply)) return false;
        replies.push_back(std::move(reply));
    }
    return true;
}

bool RedisLink::take_arrived(std::vector<Reply>& arrived) {
    arrived.clear();
    // Called when the socket is readable: one read takes what has come.
    if (!state_->receive()) return false;
    std::size_t at = 0;
    for (;;) {
        // A fresh Reply each time, as the last one was moved from.
        Reply reply;
        Parsed parsed = parse(state_->in, at, reply, 0);
        if (parsed == Parsed::bad) return state_->failed("the server broke the protocol");
        if (parsed == Parsed::incomplete) break;
        arrived.push_back(std::move(reply));
    }
    // One erase for all the replies taken; the start of an unfinished message stays at the front
    // of `in` for the next call.
    state_->in.erase(0, at);
    return true;
}

std::uintptr_t RedisLink::socket() const { return static_cast<std::uintptr_t>(state_->socket); }

std::string RedisLink::failure() const { return state_->failure; }
