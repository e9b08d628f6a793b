#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace ruvasto_service {

// Turns SIGINT and SIGTERM into calls on a thread of its own, so the reaction
// may do what a signal handler may not. After a signal the reaction is called
// again every 50 ms until the watcher is destroyed, so it must be repeatable. Block the signals
// before any other thread starts (block_stop_signals), so that only this thread receives them.
class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void()> on_stop);
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;
    ~SignalWatcher();

  private:
    void watch();

    std::function<void()> on_stop_;
    std::atomic<bool> leaving_{false};
    std::thread thread_;
};

void block_stop_signals();

} // namespace ruvasto_service
