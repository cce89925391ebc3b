// The bridge's side of the server: connecting, loading the scripts, and
// calling them.
#include "bridge/loop.h"

#include <algorithm>

Command Bridge::script(Script which, const std::string& name) const {
    return {"EVALSHA", script_digests_[static_cast<int>(which)], "3", text_key(settings_.name_space, name),
            holders_key(settings_.name_space, name), names_key(settings_.name_space)};
}

Bridge::Connect Bridge::connect() {
    std::string error;
    auto commands = RedisLink::open(settings_.host, settings_.port, error);
    auto messages = commands ? RedisLink::open(settings_.host, settings_.port, error) : nullptr;
    if (!messages) {
        say_new_failure(error, "cannot reach " + settings_.host + ":" + std::to_string(settings_.port) + ": " + error);
        return Connect::failed;
    }
    std::vector<Reply> replies;
    if (settings_.logs_in) {
        Command login = {"AUTH", settings_.user, settings_.password};
        if (settings_.user.empty()) login.erase(login.begin() + 1);
        for (RedisLink* link : {commands.get(), messages.get()}) {
            if (!link->run({login}, replies)) return Connect::failed;
            // The server's words say why; they never hold the password.
            if (replies[0].kind == Reply::Kind::error) {
                say("the server refused the login: " + replies[0].text.substr(0, 200));
                return Connect::refused;
            }
        }
    }
    // The scripts are loaded once a connection, and then called by digest.
    std::vector<Command> loads;
    for (int i = 0; i < script_count; ++i) loads.push_back({"SCRIPT", "LOAD", script_body(static_cast<Script>(i))});
    // The connection's fence, answered before any store of it is sent.
    loads.push_back({"TIME"});
    if (!commands->run(loads, replies)) return Connect::failed;
    for (int i = 0; i < script_count; ++i) {
        const std::string& digest = replies[static_cast<std::size_t>(i)].text;
        if (!replies[static_cast<std::size_t>(i)].is_string() || !is_script_digest(digest)) {
            error = "the server did not load the scripts";
            if (replies[static_cast<std::size_t>(i)].kind == Reply::Kind::error)
                error += ": " + replies[static_cast<std::size_t>(i)].text.substr(0, 200);
            say_new_failure(error, error);
            return Connect::failed;
        }
        script_digests_[i] = digest;
    }
    if (!fence_of(replies[script_count], fence_)) {
        say_new_failure("no time", "the server did not tell its time");
        return Connect::failed;
    }
    switch (claim_machine(*commands)) {
        case Claim::ours: break;
        case Claim::refused: return Connect::refused;
        case Claim::waiting:
        case Claim::failed: return Connect::failed;
    }
    if (!messages->send({{"SUBSCRIBE", channel_}})) return Connect::failed;
    commands_ = std::move(commands);
    messages_ = std::move(messages);
    last_failure_.clear();
    return Connect::done;
}

Command Bridge::machine_claim(Script which) const {
    Command command = {"EVALSHA", script_digests_[static_cast<int>(which)], "1",
                       machine_key(settings_.name_space, settings_.machine), claim_token_};
    // A claim lasts as long as the leases of the names, and is renewed with them.
    if (which == Script::claim) command.push_back(renewed_lease());
    return command;
}

// The machine id is this bridge's while its claim on the server holds this
// bridge's token. Another token's claim may be a killed bridge's, which ends
// with its lease, so it is waited out. One still there after a whole lease,
// and after the time it had left when first seen, was renewed meanwhile:
// another live bridge uses the id, and as two machines of one id never see
// each other's names, this one gives up.
Bridge::Claim Bridge::claim_machine(RedisLink& link) {
    std::vector<Reply> replies;
    if (!link.run({machine_claim(Script::claim)}, replies)) return Claim::failed;
    MachineClaim found;
    if (!claim_of(replies[0], found)) {
        std::string error = "the server did not answer the claim of the machine id";
        if (replies[0].kind == Reply::Kind::error) error += ": " + replies[0].text.substr(0, 200);
        say_new_failure(error, error);
        return Claim::failed;
    }
    if (found.ours) {
        claim_wait_ends_ = 0;
        return Claim::ours;
    }
    std::uint64_t now = microseconds_now();
    const std::string id = "the machine id \"" + settings_.machine + "\"";
    if (claim_wait_ends_ == 0) {
        // Whatever the server says is left, a wait ends within the longest lease.
        long long left_ms = std::min<long long>(found.left_ms, longest_lease_seconds * 1000ll);
        claim_wait_ends_ = now + std::max<std::uint64_t>(cut_off_limit_us(settings_.lease_ms), (left_ms + 1) * 1000ull);
        say(id + " is claimed by another bridge: waiting for its claim to end");
    }
    if (now < claim_wait_ends_) return Claim::waiting;
    say(id + " is in use by another live bridge, which renews its claim: give each machine its own --machine");
    return Claim::refused;
}

// A claim found another's was lost while this bridge could not renew it
// (cut off, or held up), and another bridge took the id: this one stops
// using it, and its next connect waits that claim out or gives up. A
// command the server refused is tried at the next renewal.
bool Bridge::renew_claim() {
    std::vector<Reply> replies;
    if (!call({machine_claim(Script::claim)}, replies)) return false;
    MachineClaim found;
    if (!claim_of(replies[0], found) || found.ours) return true;
    lose("the machine id was claimed by another bridge");
    return false;
}

// A bridge that stops frees its machine id at once, for the next one.
void Bridge::let_go_of_machine() {
    std::vector<Reply> replies;
    call({machine_claim(Script::unclaim)}, replies);
}

void Bridge::lose(const std::string& why) {
    if (commands_) say("connection to the server lost: " + why);
    commands_.reset();
    messages_.reset();
    session_.failed(microseconds_now());
}

bool Bridge::call(const std::vector<Command>& commands, std::vector<Reply>& replies) {
    if (!commands_) return false;
    if (commands.empty()) {
        replies.clear();
        return true;
    }
    std::uint64_t sent_at = microseconds_now();
    if (!commands_->run(commands, replies)) {
        lose(commands_->failure());
        return false;
    }
    bool refused = false;
    for (const Reply& reply : replies) {
        // A server that refuses a script (no permission, out of memory,
        // still loading) is faulty, not gone: said, and tried again later.
        if (reply.kind != Reply::Kind::error) continue;
        // A server that started again without our scripts: they are loaded
        // again with the next connection.
        if (reply.text.compare(0, 8, "NOSCRIPT") == 0) {
            lose("the server lost the bridge's scripts");
            return false;
        }
        refused = true;
        say_new_failure(reply.text, "the server refused a command: " + reply.text.substr(0, 200));
    }
    if (refused) {
        session_.refused(microseconds_now());
    } else {
        session_.answered(sent_at);
    }
    return true;
}
