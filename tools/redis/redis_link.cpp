// The link: commands written as arrays of bulk strings into a queue that
// the socket takes from as it can, replies read by RespReader from what the
// socket has received. The deadline of the reply owed first is kept here,
// so that a server that sends a byte now and then cannot stretch it by
// restarting it with every read.
#include "redis/redis_link.h"

#include "common/clock.h"
#include "redis/socket.h"

struct RedisLink::State {
    std::unique_ptr<TcpSocket> socket;
    RespReader reader;
    std::uint64_t reply_timeout_us = 0;
    std::uint64_t connect_deadline = 0;   // 0 once connected
    std::string unsent;
    std::size_t unsent_from = 0;      // the first byte of unsent that the socket has not taken
    std::uint64_t owed = 0;           // replies owed, counted since the link opened
    std::uint64_t completed = 0;      // replies that came whole, counted likewise
    std::uint64_t deadline = 0;       // of the reply owed first; 0 when none is owed
    bool unowed_queued = false;       // replies may come that are not owed (messages)
    std::string failure;

    bool failed(std::string why) {
        failure = std::move(why);
        return false;
    }

    std::uint64_t outstanding() const { return owed > completed ? owed - completed : 0; }

    // False once the connect failed or took too long; nothing is sent
    // before it ends (send_queued).
    bool connect_ended(std::uint64_t now) {
        if (connect_deadline == 0) return true;
        int ended = socket->connected(failure);
        if (ended < 0) return false;
        if (ended > 0) {
            connect_deadline = 0;
            return true;
        }
        if (now >= connect_deadline) return failed("no answer within " + std::to_string(redis_timeout_ms / 1000) + " s");
        return true;
    }

    // Nothing queued goes out before connected() said 1, which over TLS is
    // only once the server's certificate has been verified and found to
    // name the host: a login queued at once (the bridge's AUTH) never
    // reaches a server that failed the check, nor one that answers the
    // connect but not the handshake.
    bool send_queued() {
        if (connect_deadline != 0) return true;
        while (unsent_from < unsent.size()) {
            long count = socket->send_some(unsent.data() + unsent_from, unsent.size() - unsent_from, failure);
            if (count < 0) return false;
            if (count == 0) break;
            unsent_from += static_cast<std::size_t>(count);
        }
        if (unsent_from == unsent.size()) {
            unsent.clear();
            unsent_from = 0;
        }
        return true;
    }

    // Takes what has come into the reader: false once the connection ended
    // or the reader refused what came. A read that fills the buffer is
    // followed by another, as the socket may hold more that no wait would
    // wake for (socket.h); the reader's bound ends a flood. Each reply that
    // comes whole gives the next one owed its own time.
    bool receive(std::uint64_t now) {
        char buffer[65536];
        long count = 0;
        do {
            count = socket->receive(buffer, sizeof buffer, failure);
            if (count < 0 || !take_in(buffer, count, now)) return false;
        } while (count == static_cast<long>(sizeof buffer));
        return true;
    }

    // Feeds one read's `count` bytes to the reader.
    bool take_in(const char* buffer, long count, std::uint64_t now) {
        std::size_t ready_before = reader.ready();
        if (!reader.feed(buffer, static_cast<std::size_t>(count)))
            return failed("the server broke the protocol: " + reader.refusal());
        completed += reader.ready() - ready_before;
        if (reader.ready() > ready_before) deadline = outstanding() > 0 ? now + reply_timeout_us : 0;
        // More replies than commands, on a link that sent only commands
        // that owe one: the server is not speaking the protocol.
        if (!unowed_queued && completed > owed) return failed("the server sent a reply that no command asked for");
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

std::unique_ptr<RedisLink> RedisLink::open(const std::string& host, int port, const TlsContext* tls,
                                           std::string& error, int reply_timeout_ms) {
    auto state = std::make_unique<State>();
    state->socket = TcpSocket::connect(host, port, tls, error);
    if (!state->socket) return nullptr;
    state->connect_deadline = microseconds_now() + redis_timeout_ms * 1000ull;
    state->reply_timeout_us = static_cast<std::uint64_t>(reply_timeout_ms) * 1000;
    return std::unique_ptr<RedisLink>(new RedisLink(std::move(state)));
}

void RedisLink::queue(const std::vector<Command>& commands) {
    if (commands.empty()) return;
    if (state_->outstanding() == 0) state_->deadline = microseconds_now() + state_->reply_timeout_us;
    for (const Command& command : commands) state_->unsent += encoded(command);
    state_->owed += commands.size();
}

void RedisLink::queue_unowed(const std::vector<Command>& commands) {
    for (const Command& command : commands) state_->unsent += encoded(command);
    state_->unowed_queued = true;
}

bool RedisLink::pump(std::uint64_t now, bool readable) {
    if (!state_->connect_ended(now) || !state_->send_queued()) return false;
    if (state_->connect_deadline == 0 && readable && !state_->receive(now)) return false;
    // Past the deadline the reply is late even if more of it has come: a
    // server that keeps sending cannot stretch it.
    if (state_->deadline != 0 && now >= state_->deadline)
        return state_->failed("no whole reply within " + std::to_string(state_->reply_timeout_us / 1000000) + " s");
    return true;
}

std::size_t RedisLink::ready() const { return state_->reader.ready(); }

bool RedisLink::take(Reply& reply) { return state_->reader.take(reply); }

// A TCP connect under way ends when the socket can send; a TLS handshake,
// or a TLS read, may want to send too, and a TLS send may want to read
// first (socket.h).
bool RedisLink::wants_to_send() const { return state_->socket->wants_writable(!state_->unsent.empty()); }

std::uint64_t RedisLink::reply_deadline() const { return state_->deadline; }

// The replies stay in the reader until all have come, so that its bound
// holds for all of them together, not for each.
bool RedisLink::run(const std::vector<Command>& commands, std::vector<Reply>& replies) {
    replies.clear();
    queue(commands);
    while (state_->reader.ready() < commands.size()) {
        if (!pump(microseconds_now())) return false;
        if (state_->reader.ready() >= commands.size()) break;
        std::uint64_t until = state_->deadline != 0 ? state_->deadline : microseconds_now() + state_->reply_timeout_us;
        state_->socket->wait_ready(until, wants_to_send());
    }
    replies.resize(commands.size());
    for (Reply& reply : replies) state_->reader.take(reply);
    return true;
}

std::uintptr_t RedisLink::socket() const { return state_->socket->handle(); }

std::uintptr_t RedisLink::signal() const { return state_->socket->signal(); }

std::string RedisLink::failure() const { return state_->failure; }
