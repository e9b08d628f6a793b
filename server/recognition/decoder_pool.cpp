#include "decoder_pool.h"

#include <pocketsphinx.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace ruvasto_service {

namespace {

const std::string model_dir = RUVASTO_POCKETSPHINX_MODELDIR "/en-us";
const std::string acoustic_model = model_dir + "/en-us";
const std::string language_model = model_dir + "/en-us.lm.bin";
const std::string dictionary = model_dir + "/cmudict-en-us.dict";
// Scoring every second frame and skipping the flat second pass cut decoding time
// by a third with no loss of accuracy on the testdata read speech.
constexpr const char* frame_step = "2";
constexpr const char* fwdflat_pass = "no";
constexpr int samples_per_frame = 160;
constexpr int samples_per_ms = 16;

bool is_filler(const char* word) {
    return word[0] == '<' || word[0] == '[';
}

struct ConfigFreer {
    void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};

void check(int result, const char* step) {
    if (result < 0)
        throw std::runtime_error(std::string("pocketsphinx failed to ") + step);
}

// Narrows the sentence to its first and last real word.
void time_words(ps_decoder_t& decoder, const Piece& piece, Sentence& sentence) {
    int first = -1;
    int last = -1;
    for (ps_seg_t* seg = ps_seg_iter(&decoder); seg; seg = ps_seg_next(seg)) {
        if (is_filler(ps_seg_word(seg)))
            continue;
        int start = 0;
        int end = 0;
        ps_seg_frames(seg, &start, &end);
        if (first < 0)
            first = start;
        last = end + 1;
    }
    if (first < 0)
        return;
    sentence.bg_ms =
        (piece.first_sample + std::int64_t(first) * samples_per_frame) / samples_per_ms;
    sentence.ed_ms = (piece.first_sample + std::int64_t(last) * samples_per_frame) / samples_per_ms;
}

} // namespace

void PocketsphinxFreer::operator()(ps_decoder_s* decoder) const {
    ps_free(decoder);
}

PocketsphinxDecoder load_english_decoder() {
    std::unique_ptr<cmd_ln_t, ConfigFreer> config(
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic_model.c_str(), "-lm",
                    language_model.c_str(), "-dict", dictionary.c_str(), "-logfn", "/dev/null",
                    "-fwdflat", fwdflat_pass, "-ds", frame_step, nullptr));
    if (!config)
        throw std::runtime_error("cannot configure pocketsphinx");
    PocketsphinxDecoder decoder(ps_init(config.get()));
    if (!decoder)
        throw std::runtime_error("cannot load the pocketsphinx models from " + model_dir);
    return decoder;
}

Sentence recognise_piece(ps_decoder_s& decoder, const Piece& piece) {
    Sentence sentence;
    sentence.bg_ms = piece.first_sample / samples_per_ms;
    sentence.ed_ms = (piece.first_sample + std::int64_t(piece.samples.size())) / samples_per_ms;
    check(ps_start_utt(&decoder), "start an utterance");
    check(ps_process_raw(&decoder, piece.samples.data(), piece.samples.size(), FALSE, TRUE),
          "process audio");
    check(ps_end_utt(&decoder), "end an utterance");
    const char* hyp = ps_get_hyp(&decoder, nullptr);
    if (!hyp || !*hyp)
        return sentence;
    sentence.onebest = hyp;
    time_words(decoder, piece, sentence);
    return sentence;
}

DecoderPool::Lease::Lease(DecoderPool& pool, PocketsphinxDecoder decoder)
    : pool_(pool), decoder_(std::move(decoder)) {}

DecoderPool::Lease::~Lease() {
    pool_.give_back(std::move(decoder_));
}

DecoderPool::DecoderPool(unsigned decoders) {
    for (unsigned i = 0; i < decoders; ++i)
        free_.push_back(load_english_decoder());
}

DecoderPool::Lease DecoderPool::borrow() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !free_.empty(); });
    PocketsphinxDecoder decoder = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(decoder));
}

void DecoderPool::give_back(PocketsphinxDecoder decoder) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(decoder));
    }
    returned_.notify_one();
}

} // namespace ruvasto_service
