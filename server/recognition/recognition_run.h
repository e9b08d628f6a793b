#pragma once

#include "decoder_pool.h"
#include "engine.h"
#include "pause_finder.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ruvasto_service {

// Pieces held by one run, each at most max_piece_samples: one queued and one
// being recognised per worker, and the one being cut.
inline constexpr unsigned max_workers_per_run = 8;
inline constexpr std::size_t max_pieces_held = 2 * max_workers_per_run + 1;

// One file's recognition: pieces go in as the audio is decoded, workers
// recognise them on borrowed decoders, and the sentences come out in order.
// It starts `threads` workers, at most max_workers_per_run. Once `stop` is
// set, every worker gives up within one stretch of samples_between_stop_checks.
// The queue is short so that only a few pieces are ever held at once.
class RecognitionRun {
  public:
    RecognitionRun(DecoderPool& pool, unsigned threads, const EngineProgress& progress,
                   const StopFlag& stop);
    RecognitionRun(const RecognitionRun&) = delete;
    RecognitionRun& operator=(const RecognitionRun&) = delete;
    // Abandons pieces not yet started and waits for the workers.
    ~RecognitionRun();

    void expect_samples(std::int64_t samples);
    // Blocks while the queue is full.
    void submit(Piece piece);
    // Waits for every piece; rethrows a worker's failure, RecognitionStopped included.
    std::vector<Sentence> finish();
    // Tells the share of audio recognised so far.
    void report_progress();

  private:
    void work();
    std::optional<Piece> next_piece();
    void record(std::size_t index, Sentence sentence, std::int64_t samples);
    void stop_workers();

    DecoderPool& pool_;
    const EngineProgress& progress_;
    const StopFlag& stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    bool closed_ = false;
    std::vector<std::optional<Sentence>> sentences_;
    std::int64_t expected_samples_ = 0;
    std::int64_t submitted_samples_ = 0;
    std::int64_t finished_samples_ = 0;
    std::exception_ptr failure_;
    std::mutex progress_mutex_;
    std::vector<std::thread> workers_;
};

} // namespace ruvasto_service
