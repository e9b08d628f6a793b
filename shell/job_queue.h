#pragma once

#include "job_library.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A job that waits in the queue for those queued before it.
struct QueuedJob {
    long long id = 0;
    std::string path;
    std::int64_t bytes = 0; // the file's size when it was queued
    std::int64_t created_ms = 0;
    std::optional<FileSnapshot> file; // as it was when it was queued
};

struct QueuePage {
    std::size_t total = 0;
    std::vector<QueuedJob> jobs; // oldest first
};

// The jobs waiting to run one at a time, oldest first. Every operation may be
// called from any thread. The queue keeps the order only: the library keeps
// the jobs, so a queue lost with its program is found again at the next start.
class JobQueue {
  public:
    // Runs one job to its end, on the queue's task; must not throw.
    using RunJob = std::function<void(const QueuedJob&)>;
    using Spawn = std::function<void(std::function<void()> task)>;

    explicit JobQueue(RunJob run);
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // From now on waiting jobs run, one task at a time, on tasks from `spawn`;
    // until then they only wait.
    void serve(Spawn spawn);
    // Puts jobs at the end, in the order given.
    void add(std::vector<QueuedJob> jobs);
    // Takes a waiting job out; false when it is not waiting (unknown, or already started).
    bool withdraw(long long id);
    // While held, no queued job starts; the one running goes on. Holds count.
    void hold();
    void release();

    QueuePage waiting(std::size_t offset, std::size_t limit) const;

  private:
    // Starts a task for the queue when one may run and none does.
    void pump(std::unique_lock<std::mutex>& lock);
    void drain();

    const RunJob run_;
    mutable std::mutex mutex_;
    std::deque<QueuedJob> waiting_;
    Spawn spawn_;
    int holds_ = 0;
    bool draining_ = false;
};
