#include "pocketsphinx_engine.h"

#include "decoder_pool.h"
#include "pause_finder.h"
#include "recognition_run.h"

#include <algorithm>
#include <memory>

namespace ruvasto_service {

namespace {

Recognition recognise_file(DecoderPool& pool, unsigned threads, const std::filesystem::path& audio,
                           const EngineProgress& progress) {
    if (progress)
        progress(status_decoding, 0);
    // A client sends an empty file as a job with no slices; it holds no speech.
    if (std::filesystem::file_size(audio) == 0)
        return {};
    RecognitionRun run(pool, threads, progress);
    PauseFinder pauses([&run](Piece piece) { run.submit(std::move(piece)); });
    PcmSink sink{
        [&run](std::int64_t expected) { run.expect_samples(expected); },
        [&pauses](const std::int16_t* samples, std::size_t count) { pauses.add(samples, count); }};
    if (std::optional<AudioFault> fault = decode_audio(audio, sink))
        return {{}, fault->err_no, fault->failed};
    pauses.finish();
    // All audio is decoded; what remains is recognition.
    run.report_progress();
    Recognition recognition{run.finish(), 0, {}};
    if (progress)
        progress(status_recognising, 1);
    return recognition;
}

} // namespace

unsigned threads_per_file(unsigned decoders, unsigned tasks) {
    const unsigned share = (decoders + std::max(1u, tasks) - 1) / std::max(1u, tasks);
    return std::clamp(share, 1u, max_workers_per_run);
}

Engine make_pocketsphinx_engine(unsigned decoders, unsigned tasks) {
    auto pool = std::make_shared<DecoderPool>(std::max(1u, decoders));
    const unsigned threads = threads_per_file(decoders, tasks);
    return [pool, threads](const std::filesystem::path& audio, const EngineProgress& progress) {
        return recognise_file(*pool, threads, audio, progress);
    };
}

} // namespace ruvasto_service
