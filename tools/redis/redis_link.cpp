// The link: commands written as arrays of bulk strings, replies read by
// RespReader from what the socket has received. The deadline of each reply
// is kept here, so that a server that sends a byte now and then cannot
// stretch a wait by restarting it with every read.
#include "redis/redis_link.h"

#include "common/clock.h"
#include "redis/socket.h"

struct RedisLink::State {
    std::unique_ptr<TcpSocket> socket;
    RespReader reader;
    std::string failure;

    bool failed(std::string why) {
        failure = std::move(why);
        return false;
    }

    // Takes one read's worth of what has come into the reader: false once
    // the connection ended or the reader refused what came.
    bool receive() {
        char buffer[65536];
        long count = socket->receive(buffer, sizeof buffer, failure);
        if (count < 0) return false;
        if (!reader.feed(buffer, static_cast<std::size_t>(count)))
            return failed("the server broke the protocol: " + reader.refusal());
        return true;
    }

    // Reads until the reader holds `count` whole replies, each read within
    // redis_timeout_ms of the one before it (of the call, for the first).
    bool await_replies(std::size_t count) {
        std::uint64_t deadline = microseconds_now() + redis_timeout_ms * 1000ull;
        for (std::size_t ready = reader.ready(); ready < count;) {
            // Past the deadline the reply is late even if more of it has
            // come: a server that keeps sending cannot stretch it.
            if (microseconds_now() >= deadline || !socket->wait_readable(deadline))
                return failed("no whole reply within " + std::to_string(redis_timeout_ms / 1000) + " s");
            if (!receive()) return false;
            if (reader.ready() > ready) {
                ready = reader.ready();
                deadline = microseconds_now() + redis_timeout_ms * 1000ull;
            }
        }
        return true;
    }
};

namespace {

std::string encoded(const Command& command) {
    std::string out = "*" + std::to_string(command.size()) + "\r\n";
    for (const std::string& word : command) out += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
    return out;
}

}  // namespace

RedisLink::RedisLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The socket closes with a reset (socket.h): a link is only let go of when
// it is given up or the bridge ends, and nothing it sent may arrive later.
RedisLink::~RedisLink() = default;

std::unique_ptr<RedisLink> RedisLink::open(const std::string& host, int port, std::string& error) {
    auto state = std::make_unique<State>();
    state->socket = TcpSocket::connect(host, port, redis_timeout_ms, error);
    if (!state->socket) return nullptr;
    return std::unique_ptr<RedisLink>(new RedisLink(std::move(state)));
}

bool RedisLink::send(const std::vector<Command>& commands) {
    std::string out;
    for (const Command& command : commands) out += encoded(command);
    return state_->socket->send_all(out, redis_timeout_ms, state_->failure);
}

bool RedisLink::run(const std::vector<Command>& commands, std::vector<Reply>& replies) {
    replies.clear();
    if (!send(commands)) return false;
    // The replies stay in the reader until all have come, so that its bound
    // holds for all of them together, not for each.
    if (!state_->await_replies(commands.size())) return false;
    replies.resize(commands.size());
    for (Reply& reply : replies) state_->reader.take(reply);
    return true;
}

bool RedisLink::take_arrived(std::vector<Reply>& arrived) {
    arrived.clear();
    // Called when the socket is readable: one read takes what has come, so
    // a server that never stops sending cannot keep the caller here.
    if (!state_->receive()) return false;
    Reply reply;
    while (state_->reader.take(reply)) arrived.push_back(std::move(reply));
    return true;
}

std::uintptr_t RedisLink::socket() const { return state_->socket->handle(); }

std::string RedisLink::failure() const { return state_->failure; }
