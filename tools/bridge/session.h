// The state of the bridge's connection to the server, and the times it
// keeps: when to try again after a loss, how long the server has been
// refusing, and when it last answered.
//
//   down ──connect──▶ connecting ──machine id claimed──▶ resyncing ──names read──▶ up
//    ▲ │                  ▲                                   │                     │
//    │ │                  │ master named                      │                     │
//    │ └─with Sentinels─▶ finding ──none named──▶ down        │                     │
//    └──── lost, refused, or the claim waited out (connecting too) ───────────────────┘
//
// While finding, the Sentinels are asked for the master (sentinel.h); while
// connecting, the login, the scripts and the claim of the machine id are
// under way; while resyncing, the set of the namespace's names is read.
// The links (loop.h) exist in every state but down and finding.
#ifndef KESTRUM_TOOLS_BRIDGE_SESSION_H
#define KESTRUM_TOOLS_BRIDGE_SESSION_H

#include <cstdint>
#include <random>

#include "bridge/bridge.h"

// Reconnecting: decorrelated jitter (each wait drawn between the first wait
// and three times the one before, at most the last), so that bridges that
// lost one server do not come back to it in step.
inline constexpr std::uint64_t first_backoff_us = 100000;
inline constexpr std::uint64_t last_backoff_us = 2000000;
// After the server refused a command, the next try waits this long.
inline constexpr std::uint64_t refused_wait_us = 100000;

class Session {
public:
    enum class State { down, finding, connecting, resyncing, up };

    explicit Session(const Lease& lease);

    State state() const { return state_; }
    bool down() const { return state_ == State::down; }
    // Whether the names can be stored and fetched: the machine id is ours.
    bool serving() const { return state_ == State::resyncing || state_ == State::up; }
    std::uint64_t next_attempt() const { return next_attempt_; }
    bool attempt_due(std::uint64_t now) const { return state_ == State::down && now >= next_attempt_; }
    // The Sentinels are asked which server is the master.
    void finding() { state_ = State::finding; }
    // The links are made, and the login, scripts and claim sent.
    void connecting(std::uint64_t now);
    // The machine id is ours: the names are read again from the server.
    void claimed();
    void resynced();
    // A connect that failed, or a connection lost: the next attempt waits.
    void failed(std::uint64_t now);
    // A call sent at `sent_at` was answered whole, with nothing refused.
    void answered(std::uint64_t sent_at);
    void refused(std::uint64_t now) { refused_until_ = now + refused_wait_us; }
    std::uint64_t refused_until() const { return refused_until_; }
    bool refusing(std::uint64_t now) const { return now < refused_until_; }
    // Whether nothing was answered for longer than the lease: the names
    // brought in may have been let go elsewhere meanwhile.
    std::uint64_t cut_off_at() const { return last_answered_ + lease_us_ + 1; }
    bool cut_off(std::uint64_t now) const { return now >= cut_off_at(); }
    bool ever_connected() const { return ever_connected_; }

private:
    const std::uint64_t lease_us_;
    State state_ = State::down;
    std::uint64_t connected_at_ = 0;
    std::uint64_t next_attempt_ = 0;
    std::uint64_t last_answered_ = 0;
    std::uint64_t refused_until_ = 0;
    std::uint64_t last_wait_us_ = first_backoff_us;
    bool ever_connected_ = false;
    std::minstd_rand random_;
};

#endif
