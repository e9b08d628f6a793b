#pragma once

#include "engine.h"
#include "pause_finder.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct ps_decoder_s;

namespace ruvasto_service {

// Audio fed to the decoder between looks at the stop flag: a quarter second,
// which takes the decoder a small part of the stopping time.
inline constexpr std::size_t samples_between_stop_checks = 4000;

// Recogniser flags as its own command line spells them, {"-lw", "5"}: a tuning
// run lays them over the service's tuned values; the service itself sets none.
using RecogniserFlags = std::vector<std::pair<std::string, std::string>>;

struct PocketsphinxFreer {
    void operator()(ps_decoder_s* decoder) const;
};
using PocketsphinxDecoder = std::unique_ptr<ps_decoder_s, PocketsphinxFreer>;

// One English decoder loaded from the installed models. What adapts in it (the
// cepstral mean, the noise estimate) starts every piece from the piece itself,
// so a piece gives the same words whatever the decoder heard before it.
class EnglishDecoder {
  public:
    // Throws std::runtime_error when the models cannot be loaded or a flag is unknown.
    explicit EnglishDecoder(const RecogniserFlags& tried = {});

    // Recognises one piece as a whole utterance; empty onebest when nothing was
    // said. Throws RecognitionStopped when `stop` is set midway.
    Sentence recognise(const Piece& piece, const StopFlag& stop);

  private:
    std::vector<float> piece_mean(const Piece& piece);
    void start_piece(const Piece& piece);

    PocketsphinxDecoder decoder_;
    // For a piece with no speech frames to take a mean from.
    std::vector<float> fallback_mean_;
};

// Decoders are not thread-safe and costly to load, so they are loaded once and
// lent out one call at a time.
class DecoderPool {
  public:
    class Lease {
      public:
        Lease(DecoderPool& pool, std::unique_ptr<EnglishDecoder> decoder);
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        EnglishDecoder& decoder() { return *decoder_; }

      private:
        DecoderPool& pool_;
        std::unique_ptr<EnglishDecoder> decoder_;
    };

    explicit DecoderPool(unsigned decoders, const RecogniserFlags& tried = {});

    // Blocks until a decoder is free.
    Lease borrow();

  private:
    void give_back(std::unique_ptr<EnglishDecoder> decoder);

    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<EnglishDecoder>> free_;
};

} // namespace ruvasto_service
