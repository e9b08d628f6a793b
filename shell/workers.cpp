/*
 * Counts tasks on detached threads for busy(); a failed thread start undoes its count before
 * rethrowing.
 */
#include "workers.h"

#include <thread>
#include <utility>

void Workers::spawn(std::function<void()> task) {
    ++running_;
    try {
        std::thread([this, task = std::move(task)] {
            task();
            --running_;
        }).detach();
    } catch (...) {
        --running_;
        throw;
    }
}

bool Workers::busy() const {
    return running_.load() > 0;
}
