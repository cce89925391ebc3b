// The bridge's side of the server: connecting, loading the scripts, and
// calling them.
#include "bridge/loop.h"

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
    if (!messages->send({{"SUBSCRIBE", channel_}})) return Connect::failed;
    commands_ = std::move(commands);
    messages_ = std::move(messages);
    last_failure_.clear();
    return Connect::done;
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
