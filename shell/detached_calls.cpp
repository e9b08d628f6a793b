/*
 * Counts calls running on detached threads so busy() can tell whether any has yet to return.
 */
#include "detached_calls.h"

#include <thread>
#include <utility>

void DetachedCalls::spawn(std::function<void()> call) {
    ++running_;
    try {
        std::thread([this, call = std::move(call)] {
            call();
            --running_;
        }).detach();
    } catch (...) {
        --running_;
        throw;
    }
}

bool DetachedCalls::busy() const {
    return running_.load() > 0;
}
