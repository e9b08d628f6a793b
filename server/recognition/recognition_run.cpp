/*
 * Runs a bounded producer-consumer queue. submit pushes pieces under mutex_, waiting while the
 * queue holds one piece per worker. Workers take pieces, recognise each on a leased decoder and
 * store the sentence in its piece's index slot. finish closes the queue, joins the workers and
 * returns the non-empty sentences in index order. The first worker exception is kept in failure_;
 * it empties the queue and wakes every waiter.
 */
#include "recognition_run.h"

#include <algorithm>
#include <utility>

namespace ruvasto_service {

namespace {

constexpr std::size_t queued_pieces_per_worker = 1;
// Recognition is never reported as complete before the last piece is in.
constexpr double most_done_before_end = 0.99;

} // namespace

RecognitionRun::RecognitionRun(DecoderPool& pool, unsigned threads, const EngineProgress& progress,
                               const StopFlag& stop)
    : pool_(pool), progress_(progress), stop_(stop) {
    const unsigned count = std::clamp(threads, 1u, max_workers_per_run);
    for (unsigned i = 0; i < count; ++i)
        workers_.emplace_back([this] { work(); });
}

RecognitionRun::~RecognitionRun() {
    {
        std::lock_guard lock(mutex_);
        // Clearing before closing makes workers exit after their current piece instead of
        // recognising what is still queued.
        queue_.clear();
    }
    stop_workers();
}

void RecognitionRun::expect_samples(std::int64_t samples) {
    std::lock_guard lock(mutex_);
    expected_samples_ = samples;
}

void RecognitionRun::submit(Piece piece) {
    std::unique_lock lock(mutex_);
    // With 4 workers, a fifth queued piece waits here. A failure also ends the wait, and the piece
    // is then dropped.
    changed_.wait(lock, [this] {
        return queue_.size() < workers_.size() * queued_pieces_per_worker || failure_;
    });
    if (failure_)
        return;
    submitted_samples_ += std::int64_t(piece.samples.size());
    // Growing the slots here, under the lock, lets record write by index without resizing.
    if (sentences_.size() <= piece.index)
        sentences_.resize(piece.index + 1);
    queue_.push_back(std::move(piece));
    changed_.notify_all();
}

std::vector<Sentence> RecognitionRun::finish() {
    stop_workers();
    if (failure_)
        std::rethrow_exception(failure_);
    std::vector<Sentence> sentences;
    for (auto& sentence : sentences_)
        if (sentence && !sentence->onebest.empty())
            sentences.push_back(std::move(*sentence));
    // Readers join sentences as they come, and English words need a space between.
    for (std::size_t i = 0; i + 1 < sentences.size(); ++i)
        sentences[i].onebest += ' ';
    return sentences;
}

void RecognitionRun::stop_workers() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable())
            worker.join();
}

void RecognitionRun::work() {
    while (std::optional<Piece> piece = next_piece()) {
        try {
            // The lease gives its decoder back to the pool when it leaves scope, either after the
            // sentence is recorded or when recognise throws.
            DecoderPool::Lease lease = pool_.borrow();
            Sentence sentence = lease.decoder().recognise(*piece, stop_);
            record(piece->index, std::move(sentence), std::int64_t(piece->samples.size()));
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Only the first failure is kept. Clearing and notifying release a producer blocked in
            // submit and make other workers' next_piece return empty.
            if (!failure_)
                failure_ = std::current_exception();
            queue_.clear();
            changed_.notify_all();
            return;
        }
        report_progress();
    }
}

std::optional<Piece> RecognitionRun::next_piece() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty() || closed_ || failure_; });
    // After close, workers still drain the queue; they stop only once it is empty or a failure is
    // set.
    if (queue_.empty() || failure_)
        return std::nullopt;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    // Wakes a submit waiting for room in the queue.
    changed_.notify_all();
    return piece;
}

void RecognitionRun::record(std::size_t index, Sentence sentence, std::int64_t samples) {
    std::lock_guard lock(mutex_);
    sentences_[index] = std::move(sentence);
    finished_samples_ += samples;
}

void RecognitionRun::report_progress() {
    double done = 0;
    {
        std::lock_guard lock(mutex_);
        // Uses the larger count, since the expected total may be 0 or below what was submitted.
        // For example, 240000 of 480000 samples done reports 0.5, and any share is capped at 0.99.
        auto total = std::max(expected_samples_, submitted_samples_);
        done = total > 0 ? double(finished_samples_) / double(total) : 0;
    }
    // A separate mutex keeps calls from workers and the caller from overlapping, without holding
    // mutex_ during the callback.
    std::lock_guard lock(progress_mutex_);
    if (progress_)
        progress_(status_recognising, std::min(done, most_done_before_end));
}

} // namespace ruvasto_service
