#include "bridge/session.h"

#include <algorithm>

#include "common/clock.h"

Session::Session(const Lease& lease)
    : lease_us_(lease.whole_us()),
      random_(static_cast<std::minstd_rand::result_type>(std::random_device()() ^ microseconds_now())) {}

void Session::failed(std::uint64_t now) {
    state_ = State::down;
    std::uniform_int_distribution<std::uint64_t> wait(first_backoff_us, last_wait_us_ * 3);
    last_wait_us_ = std::min(wait(random_), last_backoff_us);
    next_attempt_ = now + last_wait_us_;
}

// The waits go on growing across connects: a server that takes a connection
// and then refuses or garbles what follows would otherwise be called again
// after the first wait every time.
void Session::connecting(std::uint64_t now) {
    state_ = State::connecting;
    connected_at_ = now;
}

void Session::claimed() {
    state_ = State::resyncing;
    ever_connected_ = true;
}

void Session::resynced() {
    if (state_ == State::resyncing) state_ = State::up;
}

// Only a connection that stayed up for a lease and still answers lets the
// next loss start again from the first wait.
void Session::answered(std::uint64_t sent_at) {
    last_answered_ = std::max(last_answered_, sent_at);
    if (sent_at >= connected_at_ + lease_us_) last_wait_us_ = first_backoff_us;
}
