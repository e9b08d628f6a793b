/*
 * Runs the job after each interval on its own thread. The mutex is released while the job runs, so
 * the destructor can set stopping_ and wake the wait.
 */
#include "periodic_job.h"

#include "console_log.h"

#include <exception>
#include <string>

namespace ruvasto_service {

PeriodicJob::PeriodicJob(std::chrono::seconds interval, std::function<void()> job)
    : interval_(interval), job_(std::move(job)), thread_([this] { run(); }) {}

PeriodicJob::~PeriodicJob() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PeriodicJob::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
        lock.unlock();
        try {
            job_();
        } catch (const std::exception& e) {
            log_line(std::string("a periodic job failed: ") + e.what());
        }
        lock.lock();
    }
}

} // namespace ruvasto_service
