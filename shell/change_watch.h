#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Looks at a value every `every` on a thread of its own and says when it has
// changed since the last look. Stops and joins its thread when destroyed.
class ChangeWatch {
  public:
    using Look = std::function<long long()>;
    using Changed = std::function<void()>;

    ChangeWatch(std::chrono::milliseconds every, Look look, Changed changed);
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ~ChangeWatch();

  private:
    void watch();

    const std::chrono::milliseconds every_;
    const Look look_;
    const Changed changed_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Last, so that it starts after everything it uses.
    std::thread thread_;
};
