// The native link: libhiredis's blocking context, with a timeout on every
// read and write, so that a server that stops answering counts as lost.
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include "redis_link.h"

// Owns the hiredis context. Since the destructor frees it, the early returns in open release a
// half-made connection too.
struct RedisLink::State {
    redisContext* context = nullptr;
    ~State() {
        if (context != nullptr) redisFree(context);
    }
};

namespace {

// Makes a deep copy, calling itself for nested arrays, so the caller can free the hiredis reply
// straight afterwards. Types without a case of their own become nil.
Reply reply_of(const redisReply& from) {
    Reply reply;
    switch (from.type) {
        case REDIS_REPLY_STRING: reply.kind = Reply::Kind::string; break;
        case REDIS_REPLY_STATUS: reply.kind = Reply::Kind::status; break;
        case REDIS_REPLY_ERROR: reply.kind = Reply::Kind::error; break;
        case REDIS_REPLY_INTEGER: reply.kind = Reply::Kind::integer; break;
        case REDIS_REPLY_ARRAY: reply.kind = Reply::Kind::array; break;
        default: reply.kind = Reply::Kind::nil; break;
    }
    // The explicit length keeps zero bytes inside a value, which a plain C string copy would cut
    // off.
    if (reply.kind == Reply::Kind::string || reply.kind == Reply::Kind::status || reply.kind == Reply::Kind::error)
        reply.text.assign(from.str, from.len);
    reply.integer = from.integer;
    for (std::size_t i = 0; reply.kind == Reply::Kind::array && i < from.elements; ++i)
        reply.elements.push_back(reply_of(*from.element[i]));
    return reply;
}

// Only queues the command in the context's output buffer; send does the writing. Passing lengths
// lets a word hold spaces or zero bytes.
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
    // Splits milliseconds into seconds and microseconds: 1500 would give 1 s and 500,000
    // microseconds.
    timeval timeout = {redis_timeout_ms / 1000, redis_timeout_ms % 1000 * 1000};
    auto state = std::make_unique<State>();
    state->context = redisConnectWithTimeout(host.c_str(), port, timeout);
    if (state->context == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    if (state->context->err != 0 || redisSetTimeout(state->context, timeout) != REDIS_OK) {
        // The text lives inside the context, so it is copied before the return destroys state.
        error = state->context->errstr;
        return nullptr;
    }
    // A peer that vanished without closing is noticed by the kernel too.
    redisEnableKeepAlive(state->context);
    return std::unique_ptr<RedisLink>(new RedisLink(std::move(state)));
}

// Queues all the commands first so that they travel together, and reads no replies: they stay due,
// for run or take_arrived to collect.
bool RedisLink::send(const std::vector<Command>& commands) {
    for (const Command& command : commands) {
        if (!append(state_->context, command)) return false;
    }
    int done = 0;
    while (done == 0) {
        // One call may write just part of the buffer; done becomes 1 once it is empty.
        if (redisBufferWrite(state_->context, &done) != REDIS_OK) return false;
    }
    return true;
}

bool RedisLink::run(const std::vector<Command>& commands, std::vector<Reply>& replies) {
    replies.clear();
    if (!send(commands)) return false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        // Redis answers in order, so replies[i] belongs to commands[i], provided no reply from an
        // earlier send is still due. An error reply from the server is stored like the others;
        // false means the link itself failed.
        if (redisGetReply(state_->context, &raw) != REDIS_OK || raw == nullptr) return false;
        replies.push_back(reply_of(*static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
    }
    return true;
}

bool RedisLink::take_arrived(std::vector<Reply>& arrived) {
    arrived.clear();
    // Called when the socket is readable: one read takes what has come.
    if (redisBufferRead(state_->context) != REDIS_OK) return false;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(state_->context, &raw) != REDIS_OK) return false;
        // Null means that no complete reply is left. If two and a half replies came in, two are
        // appended and the half stays in the reader until a later call completes it.
        if (raw == nullptr) return true;
        arrived.push_back(reply_of(*static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
    }
}

// Lets a caller wait for readability before take_arrived. The context keeps ownership, so the
// descriptor must not be closed by the caller.
std::uintptr_t RedisLink::socket() const { return static_cast<std::uintptr_t>(state_->context->fd); }
