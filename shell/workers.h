#pragma once

#include <atomic>
#include <functional>

// Runs each task on a thread of its own and never waits for it: a job may take
// minutes and the program must be able to end while one is still running.
class Workers {
  public:
    void spawn(std::function<void()> task);
    // True while some task has not returned yet.
    bool busy() const;

  private:
    std::atomic<int> running_{0};
};
