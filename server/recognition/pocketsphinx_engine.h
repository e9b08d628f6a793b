#pragma once

#include "audio_decoder.h"
#include "engine.h"
#include "pause_finder.h"
#include "recognition_run.h"

#include <cstdint>

namespace ruvasto_service {

// What one task's recognition may hold, whatever its file: the decoder's own
// bound and the pieces of speech in hand. The shared decoders' models are not
// the task's; what they hold for an utterance is bounded by the piece length.
inline constexpr std::size_t task_memory_bound = 256u << 20;
static_assert(decode_memory_bound +
                  max_pieces_held * max_samples_per_piece * sizeof(std::int16_t) <=
              task_memory_bound);

// Threads for a file that starts while `files` files, itself included, share
// `decoders` decoders: an even share, rounded up, so that a file alone keeps
// every decoder busy and files at once do not queue many threads at each;
// 1 to max_workers_per_run.
unsigned threads_per_file(unsigned decoders, unsigned files);

// What a tuning run tries instead of the service's own values.
struct RecognitionTrial {
    RecogniserFlags flags;
    PauseCuts cuts;
};

// English recognition with the installed pocketsphinx models. Loads `decoders`
// decoders now and shares them among all calls of the returned engine; each
// call recognises its file on threads_per_file(decoders, files running then)
// threads. Audio it cannot use ends as
// a Recognition with its err_no (err_not_audio, err_damaged_audio or one of the
// implausible-header faults of audio_decoder.h). Throws std::runtime_error
// when the models cannot be loaded.
Engine make_pocketsphinx_engine(unsigned decoders, const RecognitionTrial& trial = {});

} // namespace ruvasto_service
