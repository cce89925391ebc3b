#include <signal.h>

#include "common/stop.h"
#include "common/stop_linux.h"

namespace {

volatile sig_atomic_t stop_flag = 0;

void note_stop(int) { stop_flag = 1; }

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The mask in force outside the waits has the stop signals blocked; this is
// the one the waits put in its place.
sigset_t waiting_mask;

}  // namespace

void catch_stop() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : stop_signals) sigaddset(&blocked, signal);
    sigprocmask(SIG_BLOCK, &blocked, &waiting_mask);
    for (int signal : stop_signals) sigdelset(&waiting_mask, signal);
    struct sigaction action = {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    for (int signal : stop_signals) sigaction(signal, &action, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

const sigset_t* mask_letting_stops_through() { return &waiting_mask; }
