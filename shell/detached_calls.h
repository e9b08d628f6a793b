#pragma once

#include <atomic>
#include <functional>

// Runs each page call on a thread of its own and never waits for it: a job
// may take minutes and the program must be able to end while one still runs.
class DetachedCalls {
  public:
    void spawn(std::function<void()> call);
    // True while some call has not returned yet.
    bool busy() const;

  private:
    std::atomic<int> running_{0};
};
