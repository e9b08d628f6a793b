/*
 * Builds the pocketsphinx engine. Each call streams its file through the audio decoder into a
 * PauseFinder, whose pieces go to a RecognitionRun that recognises them on decoders borrowed from
 * one shared pool. A per-engine counter of files in progress decides how many worker threads each
 * new file gets.
 */
#include "pocketsphinx_engine.h"

#include "decoder_pool.h"
#include "pause_finder.h"
#include "recognition_run.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace ruvasto_service {

namespace {

Recognition recognise_file(DecoderPool& pool, unsigned threads, const PauseCuts& cuts,
                           const std::filesystem::path& audio, const EngineProgress& progress,
                           const StopFlag& stop) {
    if (progress)
        progress(status_decoding, 0);
    // A client sends an empty file as a job with no slices; it holds no speech.
    if (std::filesystem::file_size(audio) == 0)
        return {};
    // Declared before the PauseFinder so that it outlives it: the finder's sink submits into the
    // run. On an early return, the run's destructor drops queued pieces and joins its workers.
    RecognitionRun run(pool, threads, progress, stop);
    // submit blocks while the run's queue is full, which holds up decoding until a worker takes a
    // piece.
    PauseFinder pauses([&run](Piece piece) { run.submit(std::move(piece)); }, cuts);
    PcmSink sink{[&run](std::int64_t expected) { run.expect_samples(expected); },
                 [&pauses, &stop](const std::int16_t* samples, std::size_t count) {
                     // Decoding a long file takes seconds of its own.
                     if (stop)
                         throw RecognitionStopped();
                     pauses.add(samples, count);
                 }};
    // Unusable audio ends as a Recognition carrying the fault. Pieces already submitted are
    // abandoned when run leaves scope.
    if (std::optional<AudioFault> fault = decode_audio(audio, sink))
        return {{}, fault->err_no, fault->failed};
    pauses.finish();
    // All audio is decoded; what remains is recognition.
    run.report_progress();
    // finish waits for every piece and rethrows a worker's exception, so RecognitionStopped leaves
    // this function instead of a result.
    Recognition recognition{run.finish(), 0, {}};
    if (progress)
        progress(status_recognising, 1);
    return recognition;
}

// Counts a file among those being recognised for as long as it is.
class RunningFile {
  public:
    // files_now_ is the count just after this file joined, itself included.
    explicit RunningFile(std::atomic<unsigned>& running) : running_(running) {
        files_now_ = ++running_;
    }
    RunningFile(const RunningFile&) = delete;
    RunningFile& operator=(const RunningFile&) = delete;
    ~RunningFile() { --running_; }

    unsigned files_now() const { return files_now_; }

  private:
    std::atomic<unsigned>& running_;
    unsigned files_now_;
};

} // namespace

unsigned threads_per_file(unsigned decoders, unsigned files) {
    // Ceiling division, with files taken as at least 1. For example, 6 decoders and 4 files give
    // (6 + 3) / 4 = 2 threads, while 20 decoders and one file give 20, clamped to 8.
    const unsigned share = (decoders + std::max(1u, files) - 1) / std::max(1u, files);
    return std::clamp(share, 1u, max_workers_per_run);
}

Engine make_pocketsphinx_engine(unsigned decoders, const RecognitionTrial& trial) {
    // Shared pointers keep the pool and the counter alive in every copy of the returned engine.
    // The pool holds at least one decoder even when decoders is 0.
    auto pool = std::make_shared<DecoderPool>(std::max(1u, decoders), trial.flags);
    auto running = std::make_shared<std::atomic<unsigned>>(0);
    return [pool, running, decoders, cuts = trial.cuts](const std::filesystem::path& audio,
                                                        const EngineProgress& progress,
                                                        const StopFlag& stop) {
        const RunningFile file(*running);
        return recognise_file(*pool, threads_per_file(decoders, file.files_now()), cuts, audio,
                              progress, stop);
    };
}

} // namespace ruvasto_service
