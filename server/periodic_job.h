#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ruvasto_service {

// Runs a job on a thread of its own every interval until it goes. A job that
// throws is logged and runs again next time.
class PeriodicJob {
  public:
    PeriodicJob(std::chrono::seconds interval, std::function<void()> job);
    PeriodicJob(const PeriodicJob&) = delete;
    PeriodicJob& operator=(const PeriodicJob&) = delete;
    // Waits for a run in progress.
    ~PeriodicJob();

  private:
    void run();

    std::chrono::seconds interval_;
    std::function<void()> job_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace ruvasto_service
