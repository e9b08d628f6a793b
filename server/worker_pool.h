#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ruvasto_service {

// A fixed set of threads taking jobs in the order given. Jobs not started when
// the pool goes are dropped: their tasks stay queued on disk for the next start.
class WorkerPool {
  public:
    explicit WorkerPool(unsigned threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Waits for the jobs already running.
    ~WorkerPool();

    void submit(std::function<void()> job);

  private:
    void run_jobs();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace ruvasto_service
