#include "signal_watcher.h"

#include <chrono>
#include <csignal>
#include <pthread.h>

namespace ruvasto_service {

namespace {

// A stop asked for before the service is fully up must not be lost, so the
// reaction repeats until the watcher is let go.
constexpr std::chrono::milliseconds stop_repeat_interval{50};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void()> on_stop)
    : on_stop_(std::move(on_stop)), thread_([this] { watch(); }) {}

SignalWatcher::~SignalWatcher() {
    leaving_ = true;
    // Wakes the watch from sigwait: the signal is blocked there, so it ends no thread.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalWatcher::watch() {
    const sigset_t set = stop_signals();
    int received = 0;
    sigwait(&set, &received);
    while (!leaving_) {
        on_stop_();
        std::this_thread::sleep_for(stop_repeat_interval);
    }
}

} // namespace ruvasto_service
