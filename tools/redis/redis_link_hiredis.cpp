// The native link: libhiredis's blocking context, with a timeout on every
// write, and a deadline for every reply kept here around its reader, since
// the context's own timeout bounds each read alone.
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include "common/clock.h"
#include "redis/redis_link.h"

// Runs a Redis connection on a hiredis context, which State owns and frees. Commands gather in the
// context's output buffer and are written together; replies come back through its reader, and
// reply_of copies each into a Reply before the hiredis object is freed. run() waits for one reply
// per command, each under a deadline, while take_arrived() reads once and hands over what is
// whole. Both draw on the same reader, which keeps a partly received reply for the next call.
struct RedisLink::State {
    redisContext* context = nullptr;
    std::string failure;
    ~State() {
        if (context != nullptr) redisFree(context);
    }

    // False, with `failure` said from the context's error.
    bool failed() {
        // Meant for right after a hiredis call has reported an error, since the message is chosen
        // by the context's `err`.
        if (context->err == REDIS_ERR_EOF) {
            failure = "the server closed the connection";
        } else if (context->err == REDIS_ERR_PROTOCOL) {
            failure = std::string("the server broke the protocol: ") + context->errstr;
        } else {
            failure = context->errstr;
        }
        return false;
    }

    // The next whole reply, read within redis_timeout_ms from now.
    bool next_reply(void*& raw) {
        std::uint64_t deadline = microseconds_now() + redis_timeout_ms * 1000ull;
        for (;;) {
            // The reader is asked before the clock and the socket: one read can bring several
            // pipelined replies, and one already buffered is returned without a wait. REDIS_OK
            // with a null `raw` means that no reply is whole yet.
            if (redisGetReplyFromReader(context, &raw) != REDIS_OK) return failed();
            if (raw != nullptr) return true;
            std::uint64_t now = microseconds_now();
            pollfd readable = {context->fd, POLLIN, 0};
            // Rounded up to whole milliseconds: with 500 us left, (500 + 999) / 1000 gives 1,
            // where plain division gives 0 and poll would report a timeout too early. The
            // comparison keeps the unsigned subtraction from wrapping once the deadline has
            // passed.
            int wait_ms = now < deadline ? static_cast<int>((deadline - now + 999) / 1000) : 0;
            if (now >= deadline || poll(&readable, 1, wait_ms) == 0) {
                failure = "no whole reply within " + std::to_string(redis_timeout_ms / 1000) + " s";
                return false;
            }
            // Readable (or closed, which the read tells): it does not wait.
            if (redisBufferRead(context) != REDIS_OK) return failed();
        }
    }
};

namespace {

// Copies the reply and, by recursion, its elements, so that the result does not point into
// hiredis's object and run() can free that at once.
Reply reply_of(const redisReply& from) {
    Reply reply;
    switch (from.type) {
        case REDIS_REPLY_STRING: reply.kind = Reply::Kind::string; break;
        case REDIS_REPLY_STATUS: reply.kind = Reply::Kind::status; break;
        case REDIS_REPLY_ERROR: reply.kind = Reply::Kind::error; break;
        case REDIS_REPLY_INTEGER: reply.kind = Reply::Kind::integer; break;
        case REDIS_REPLY_ARRAY: reply.kind = Reply::Kind::array; break;
        // A nil reply comes here, and so does a type not listed above.
        default: reply.kind = Reply::Kind::nil; break;
    }
    if (reply.kind == Reply::Kind::string || reply.kind == Reply::Kind::status || reply.kind == Reply::Kind::error)
        reply.text.assign(from.str, from.len);
    reply.integer = from.integer;
    for (std::size_t i = 0; reply.kind == Reply::Kind::array && i < from.elements; ++i)
        reply.elements.push_back(reply_of(*from.element[i]));
    return reply;
}

// Lengths go beside the pointers, so a word may hold spaces or zero bytes. This only fills the
// output buffer; send() does the writing.
bool append(redisContext* context, const Command& command) {
    std::vector<const char*> words;
    std::vector<std::size_t> lengths;
    for (const std::string& word : command) {
        words.push_back(word.data());
        lengths.push_back(word.size());
    }
    return redisAppendCommandArgv(context, static_cast<int>(words.size()), words.data(), lengths.data()) == REDIS_OK;
}

}  // namespace

RedisLink::RedisLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
RedisLink::~RedisLink() = default;

std::unique_ptr<RedisLink> RedisLink::open(const std::string& host, int port, std::string& error) {
    timeval timeout = {redis_timeout_ms / 1000, redis_timeout_ms % 1000 * 1000};
    auto state = std::make_unique<State>();
    state->context = redisConnectWithTimeout(host.c_str(), port, timeout);
    if (state->context == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    if (state->context->err != 0 || redisSetTimeout(state->context, timeout) != REDIS_OK) {
        // Copied before the return, which destroys `state` and with it the context that holds
        // errstr.
        error = state->context->errstr;
        return nullptr;
    }
    // A peer that vanished without closing is noticed by the kernel too.
    redisEnableKeepAlive(state->context);
    return std::unique_ptr<RedisLink>(new RedisLink(std::move(state)));
}

bool RedisLink::send(const std::vector<Command>& commands) {
    for (const Command& command : commands) {
        if (!append(state_->context, command)) return state_->failed();
    }
    int done = 0;
    // One write may take only part of the buffer; `done` turns 1 once it is empty.
    while (done == 0) {
        if (redisBufferWrite(state_->context, &done) != REDIS_OK) return state_->failed();
    }
    return true;
}

bool RedisLink::run(const std::vector<Command>& commands, std::vector<Reply>& replies) {
    replies.clear();
    if (!send(commands)) return false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        if (!state_->next_reply(raw)) return false;
        replies.push_back(reply_of(*static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
    }
    return true;
}

bool RedisLink::take_arrived(std::vector<Reply>& arrived) {
    arrived.clear();
    // Called when the socket is readable: one read takes what has come.
    if (redisBufferRead(state_->context) != REDIS_OK) return state_->failed();
    // Drained to the last whole reply: one left in the reader would not make the socket readable
    // again.
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(state_->context, &raw) != REDIS_OK) return state_->failed();
        if (raw == nullptr) return true;
        arrived.push_back(reply_of(*static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
    }
}

std::uintptr_t RedisLink::socket() const { return static_cast<std::uintptr_t>(state_->context->fd); }

std::string RedisLink::failure() const { return state_->failure; }
