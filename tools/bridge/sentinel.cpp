// The links to the Sentinels (sentinel.h): an ask that goes from one
// Sentinel to the next until one names the master, and the subscription
// to failovers, moved to the next Sentinel when its own is lost.
#include "bridge/sentinel.h"

#include <algorithm>

#include "bridge/log.h"

namespace {

// A link's own failure, as said after the Sentinel's name.
std::string failed(const std::string& failure) { return "failed: " + failure; }

}  // namespace

std::string Sentinels::named(std::size_t sentinel) const {
    const Endpoint& at = settings_.sentinels[sentinel];
    return "the Sentinel " + at.host + ":" + std::to_string(at.port);
}

std::unique_ptr<RedisLink> Sentinels::open(std::size_t sentinel, std::size_t& owed, std::string& error) const {
    const Endpoint& at = settings_.sentinels[sentinel];
    // With --tls, the Sentinels are spoken to over TLS too, checked as the
    // server is.
    auto link = RedisLink::open(at.host, at.port, settings_.tls.get(), error);
    if (!link) return nullptr;
    owed = 0;
    if (settings_.sentinel_logs_in) {
        Command login = {"AUTH", settings_.sentinel_user, settings_.sentinel_password};
        if (settings_.sentinel_user.empty()) login.erase(login.begin() + 1);
        link->queue({login});
        owed = 1;
    }
    link->queue({{"SENTINEL", "get-master-addr-by-name", settings_.master}});
    return link;
}

void Sentinels::ask() {
    asked_ = refused_logins_ = 0;
    reasons_.clear();
    query_sentinel_ = answered_last_;
    std::string error;
    query_ = open(query_sentinel_, query_owed_, error);
    if (!query_) ask_next(failed(error), false);
}

// The Sentinel asked last failed, for `why`: the next one is asked, and
// once every one has failed in this round, the bridge is told why.
void Sentinels::ask_next(const std::string& why, bool login_refused) {
    query_.reset();
    reasons_ += (reasons_.empty() ? "" : "; ") + named(query_sentinel_) + " " + why;
    ++asked_;
    if (login_refused) ++refused_logins_;
    std::size_t count = settings_.sentinels.size();
    if (asked_ >= count) {
        News failed;
        failed.kind = refused_logins_ == count ? News::Kind::refused : News::Kind::none_found;
        failed.why = reasons_;
        news_.push_back(std::move(failed));
        return;
    }
    query_sentinel_ = (query_sentinel_ + 1) % count;
    std::string error;
    query_ = open(query_sentinel_, query_owed_, error);
    if (!query_) ask_next(failed(error), false);
}

namespace {

bool wants_login(const Reply& reply) {
    return reply.kind == Reply::Kind::error && reply.text.compare(0, 6, "NOAUTH") == 0;
}

// Why a Sentinel's answer to the ask names no master; its words are its
// own and hold no password.
std::string no_address(const Reply& reply, const std::string& master) {
    if (reply.kind == Reply::Kind::nil) return "does not know the master \"" + master + "\"";
    if (reply.kind == Reply::Kind::error) return "refused the ask: " + reply.text.substr(0, 200);
    return "named no address that can be used";
}

}  // namespace

void Sentinels::serve_query(std::uint64_t now, bool readable) {
    if (!query_->pump(now, readable)) return ask_next(failed(query_->failure()), false);
    if (query_->ready() < query_owed_ + 1) return;
    Reply reply;
    if (query_owed_ > 0) {
        query_->take(reply);
        if (reply.kind == Reply::Kind::error) return ask_next("refused the login: " + reply.text.substr(0, 200), true);
    }
    query_->take(reply);
    Endpoint found;
    if (!master_address_of(reply, found)) return ask_next(no_address(reply, settings_.master), wants_login(reply));
    answered_last_ = query_sentinel_;
    query_.reset();
    news_.push_back({News::Kind::found, found, ""});
}

// The subscription's link asks for the master too, before it subscribes:
// a failover missed while no Sentinel was followed shows in that answer.
void Sentinels::subscribe(std::uint64_t now) {
    if (subscription_ || now < next_subscription_) return;
    next_subscription_ = now + resubscribe_spacing_us;
    std::string error;
    subscription_ = open(subscribed_sentinel_, subscription_owed_, error);
    if (!subscription_) return lose_subscription(failed(error), now);
    subscription_->queue_unowed({{"SUBSCRIBE", switch_channel}});
}

void Sentinels::serve_subscription(std::uint64_t now, bool readable) {
    if (!subscription_->pump(now, readable)) return lose_subscription(failed(subscription_->failure()), now);
    Reply reply;
    while (subscription_ && subscription_->take(reply)) {
        if (subscription_owed_ > 0) {
            --subscription_owed_;
            if (reply.kind == Reply::Kind::error)
                return lose_subscription("refused the login: " + reply.text.substr(0, 200), now);
        } else if (!address_taken_) {
            address_taken_ = true;
            Endpoint named_now;
            if (!master_address_of(reply, named_now))
                return lose_subscription(no_address(reply, settings_.master), now);
            news_.push_back({News::Kind::master_is, named_now, ""});
        } else if (!subscribed_) {
            if (reply.kind == Reply::Kind::error)
                return lose_subscription("refused the subscription: " + reply.text.substr(0, 200), now);
            subscribed_ = true;
            next_ping_ = now + sentinel_ping_us;
            last_said_.clear();
        } else {
            // A message, or the answer to a PING.
            Endpoint to;
            if (switch_of(reply, settings_.master, to)) news_.push_back({News::Kind::moved, to, ""});
        }
    }
    // A PING owes a reply, so the link's deadline for one bounds it: any
    // reply that comes (a message too) shows the link alive, and clears it.
    if (subscription_ && subscribed_ && now >= next_ping_) {
        subscription_->queue({{"PING"}});
        next_ping_ = now + sentinel_ping_us;
    }
}

// The next Sentinel is followed: at once when this one's subscription had
// been up, else no sooner than resubscribe_spacing_us after the last try,
// so that Sentinels that all refuse are tried once a second. Each new
// reason is said once.
void Sentinels::lose_subscription(const std::string& why, std::uint64_t now) {
    std::string line = named(subscribed_sentinel_) + " " + why + ": following the next one for failovers";
    if (line != last_said_) say(line);
    last_said_ = line;
    if (subscribed_) next_subscription_ = now;
    subscription_.reset();
    address_taken_ = subscribed_ = false;
    subscribed_sentinel_ = (subscribed_sentinel_ + 1) % settings_.sentinels.size();
}

void Sentinels::add_waits(std::vector<WaitedSocket>& sockets) const {
    for (const RedisLink* link : {subscription_.get(), query_.get()}) {
        if (link != nullptr) sockets.push_back({link->socket(), link->signal(), link->wants_to_send()});
    }
}

// The entries from `first` on are those add_waits added, in its order.
void Sentinels::serve(std::uint64_t now, const std::vector<WaitedSocket>& sockets, std::size_t first) {
    auto ready = [&](std::size_t index) { return index < sockets.size() && sockets[index].ready; };
    std::size_t at = first;
    if (subscription_) serve_subscription(now, ready(at++));
    if (query_) serve_query(now, ready(at));
    subscribe(now);
}

std::uint64_t Sentinels::next_due() const {
    std::uint64_t due = !subscription_ ? next_subscription_ : subscribed_ ? next_ping_ : ~0ull;
    for (const RedisLink* link : {subscription_.get(), query_.get()}) {
        if (link != nullptr && link->reply_deadline() != 0) due = std::min(due, link->reply_deadline());
    }
    return due;
}

bool Sentinels::take(News& news) {
    if (news_.empty()) return false;
    news = std::move(news_.front());
    news_.pop_front();
    return true;
}
