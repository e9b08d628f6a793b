#pragma once

#include "engine.h"
#include "pause_finder.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct ps_decoder_s;

namespace ruvasto_service {

struct PocketsphinxFreer {
    void operator()(ps_decoder_s* decoder) const;
};
using PocketsphinxDecoder = std::unique_ptr<ps_decoder_s, PocketsphinxFreer>;

// Loads one English decoder from the installed models; throws when it cannot.
PocketsphinxDecoder load_english_decoder();

// Recognises one piece as a whole utterance; empty onebest when nothing was said.
Sentence recognise_piece(ps_decoder_s& decoder, const Piece& piece);

// Decoders are not thread-safe and costly to load, so they are loaded once and
// lent out one call at a time.
class DecoderPool {
  public:
    class Lease {
      public:
        Lease(DecoderPool& pool, PocketsphinxDecoder decoder);
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        ps_decoder_s& decoder() { return *decoder_; }

      private:
        DecoderPool& pool_;
        PocketsphinxDecoder decoder_;
    };

    explicit DecoderPool(unsigned decoders);

    // Blocks until a decoder is free.
    Lease borrow();

  private:
    void give_back(PocketsphinxDecoder decoder);

    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<PocketsphinxDecoder> free_;
};

} // namespace ruvasto_service
