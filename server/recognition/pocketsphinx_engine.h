#pragma once

#include "audio_decoder.h"
#include "engine.h"

// English recognition with the installed pocketsphinx models. Loads `decoders`
// decoders now (0: one per core) and shares them among all calls of the returned
// engine, which may run on several threads at once. Audio it cannot use ends as
// a Recognition with err_not_audio or err_damaged_audio. Throws std::runtime_error
// when the models cannot be loaded.
Engine make_pocketsphinx_engine(unsigned decoders);
