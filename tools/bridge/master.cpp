// The bridge's side of the Sentinels (sentinel.h): before each connect the
// master is asked of them, a failover they tell of gives the connection up
// at once for the new master, and a server that is no master (ROLE, or a
// write refused as READONLY) is given up and the Sentinels asked again.
// After any of these the connect resyncs as after a restart (resync,
// remote_names.cpp), which puts right the writes that a failover lost.
#include "bridge/loop.h"

#include <algorithm>

// True with server_ set when a Sentinel has just named the master; else
// the Sentinels are asked, and their answer connects (hear_sentinels).
bool Bridge::master_known() {
    if (named_master_) {
        server_ = *named_master_;
        named_master_.reset();
        return true;
    }
    sentinels_->ask();
    session_.finding();
    return false;
}

void Bridge::hear_sentinels() {
    const std::string master = "the master \"" + settings_.master + "\"";
    Sentinels::News news;
    while (exit_status_ < 0 && sentinels_->take(news)) {
        switch (news.kind) {
            case Sentinels::News::Kind::found:
                // Asked before a connect, or while the master could not be
                // reached (an address other than the one that failed is
                // connected to at once).
                follow_master(news.address, false);
                break;
            case Sentinels::News::Kind::none_found:
                if (session_.state() != Session::State::finding) break;
                say_new_failure(news.why, "no Sentinel named " + master + ": " + news.why);
                session_.failed(microseconds_now());
                break;
            case Sentinels::News::Kind::refused:
                // Trying again would not help, as for the server's own login.
                say("the Sentinels refused the login: " + news.why);
                exit_status_ = 1;
                break;
            case Sentinels::News::Kind::master_is: follow_master(news.address, false); break;
            case Sentinels::News::Kind::moved: follow_master(news.address, true); break;
        }
    }
    std::uint64_t now = microseconds_now();
    if (session_.down() && !sentinels_->asking() && now >= next_master_look_ && exit_status_ < 0) {
        sentinels_->ask();
        next_master_look_ = now + master_look_us;
    }
}

std::uint64_t Bridge::sentinels_due() const {
    std::uint64_t due = sentinels_->next_due();
    return session_.down() ? std::min(due, next_master_look_) : due;
}

// A Sentinel named `master`: as it heard of a failover (`moved`), or as it
// names it when asked, or on being followed, which shows a failover missed
// meanwhile. The
// connection to another server is given up, and the master connected to
// without the backoff's wait; one to it already made or under way is kept,
// and a server the bridge just failed to reach keeps its wait unless the
// Sentinels moved the master there.
void Bridge::follow_master(const Endpoint& master, bool moved) {
    const std::string at = master.host + ":" + std::to_string(master.port);
    if (moved) {
        say("the Sentinels moved the master \"" + settings_.master + "\" to " + at);
    } else if (!(master == server_)) {
        say("the Sentinels name " + at + " as the master \"" + settings_.master + "\"");
    }
    bool finding = session_.state() == Session::State::finding;
    if (master == server_ && !finding && (!session_.down() || !moved)) return;
    if (finding) {
        sentinels_->stop_asking();
    } else if (!session_.down()) {
        lose(moved ? "the Sentinels moved the master to " + at : "a Sentinel names " + at + " as the master");
    }
    named_master_ = master;
    connect();
}

// First on every connection, before the scripts: the server must be the
// master now, or the Sentinels are asked again (after the backoff's wait).
// A server that wants a login not given is left to the scripts' answer,
// which ends the bridge.
void Bridge::check_role() {
    call({{"ROLE"}}, [this](const std::vector<Reply>& replies) {
        const Reply& reply = replies[0];
        if (is_master_role(reply)) return;
        if (reply.kind == Reply::Kind::error && !settings_.logs_in && reply.text.compare(0, 6, "NOAUTH") == 0) return;
        std::string why = reply.kind == Reply::Kind::error ? "refused ROLE: " + reply.text.substr(0, 200)
                                                           : "is no master (ROLE)";
        say_new_failure(why, "the server " + server_named() + " " + why + ": asking the Sentinels again");
        give_up();
    }, true);
}

bool Bridge::no_longer_master(const Reply& reply) const {
    return sentinels_ && reply.kind == Reply::Kind::error &&
           (reply.text.compare(0, 8, "READONLY") == 0 || reply.text.compare(0, 10, "MASTERDOWN") == 0);
}
