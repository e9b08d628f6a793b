/*
 * Keeps waiting jobs in order and runs them one after another on a single spawned drainer.
 * draining_ ensures at most one drainer exists, holds_ pauses starting further jobs, and serve,
 * add and release each call pump to start a drainer when none runs.
 */
#include "job_queue.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

JobQueue::JobQueue(RunJob run) : run_(std::move(run)) {}

void JobQueue::serve(Spawn spawn) {
    std::unique_lock<std::mutex> lock(mutex_);
    spawn_ = std::move(spawn);
    pump(lock);
}

void JobQueue::add(std::vector<QueuedJob> jobs) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::move(jobs.begin(), jobs.end(), std::back_inserter(waiting_));
    pump(lock);
}

bool JobQueue::withdraw(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto job = std::find_if(waiting_.begin(), waiting_.end(),
                                  [id](const QueuedJob& waiting) { return waiting.id == id; });
    if (job == waiting_.end())
        return false;
    waiting_.erase(job);
    return true;
}

void JobQueue::hold() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++holds_;
}

void JobQueue::release() {
    std::unique_lock<std::mutex> lock(mutex_);
    holds_ = std::max(0, holds_ - 1);
    pump(lock);
}

QueuePage JobQueue::waiting(std::size_t offset, std::size_t limit) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    QueuePage page;
    page.total = waiting_.size();
    const std::size_t from = std::min(offset, waiting_.size());
    // With 10 waiting, offset 8 and limit 5 give jobs 8 and 9; offset 20 gives an empty page, with
    // total still 10.
    const std::size_t to = from + std::min(limit, waiting_.size() - from);
    page.jobs.assign(waiting_.begin() + static_cast<std::ptrdiff_t>(from),
                     waiting_.begin() + static_cast<std::ptrdiff_t>(to));
    return page;
}

void JobQueue::pump(std::unique_lock<std::mutex>& lock) {
    if (draining_ || holds_ > 0 || waiting_.empty() || !spawn_)
        return;
    draining_ = true;
    // A copy, so spawn is called outside the lock.
    const Spawn spawn = spawn_;
    // A task may start at once, and it takes the lock first thing.
    lock.unlock();
    try {
        spawn([this] { drain(); });
    } catch (const std::exception&) {
        lock.lock();
        draining_ = false; // no thread now; the next add or release tries again
    }
}

void JobQueue::drain() {
    for (;;) {
        QueuedJob next;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Holds are checked before each job, so a hold taken mid-run stops the drain after the
            // current job, and the release pumps a new one.
            if (holds_ > 0 || waiting_.empty()) {
                draining_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // run_ is called outside the lock so add, withdraw and waiting are not blocked by a long
        // job.
        run_(next);
    }
}
