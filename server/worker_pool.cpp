/*
 * Runs submitted jobs on a fixed number of threads that take them from one deque under one mutex,
 * in submission order. The destructor sets stopping_, wakes all threads and joins them. With zero
 * threads no job ever runs. A job's exception is logged so the thread keeps going.
 */
#include "worker_pool.h"

#include "console_log.h"

#include <exception>
#include <string>

namespace ruvasto_service {

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run_jobs(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::run_jobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Checked before the queue, so jobs still waiting when the pool is destroyed are never
            // run.
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // An exception leaving a thread would end the whole service.
        try {
            job();
        } catch (const std::exception& e) {
            log_line(std::string("a background job failed: ") + e.what());
        } catch (...) {
            log_line("a background job failed");
        }
    }
}

} // namespace ruvasto_service
