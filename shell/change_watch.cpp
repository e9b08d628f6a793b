/*
 * Polls a value on its own thread at a fixed interval and calls back when a look differs from the
 * last successful one; the destructor's flag and notify end any wait at once.
 */
#include "change_watch.h"

#include "console_log.h"

#include <exception>
#include <optional>
#include <utility>

ChangeWatch::ChangeWatch(std::chrono::milliseconds every, Look look, Changed changed)
    : every_(every), look_(std::move(look)), changed_(std::move(changed)),
      thread_([this] { watch(); }) {}

ChangeWatch::~ChangeWatch() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ChangeWatch::watch() {
    std::optional<long long> seen;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
        lock.unlock();
        try {
            const long long now = look_();
            // The first look only records a value, and a failed look keeps the old one.
            if (seen && now != *seen)
                changed_();
            seen = now;
        } catch (const std::exception& error) {
            // A look that fails now may succeed at the next one.
            log_line("change watch: ", error.what());
        }
        lock.lock();
    }
}
