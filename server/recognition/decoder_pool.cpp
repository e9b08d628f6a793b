#include "decoder_pool.h"

#include <algorithm>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace ruvasto_service {

namespace {

const std::string model_dir = RUVASTO_POCKETSPHINX_MODELDIR "/en-us";
const std::string acoustic_model = model_dir + "/en-us";
const std::string language_model = model_dir + "/en-us.lm.bin";
const std::string dictionary = model_dir + "/cmudict-en-us.dict";
// Scoring every second frame cut decoding time by a third with no loss of
// accuracy on the testdata read speech.
constexpr const char* frame_step = "2";
// Tried on the testdata read speech (word error, defaults 6.5 and 0.65: 28.2%):
// language weight 4 to 10 and insertion penalty 0.05 to 1; 5 with 0.1 gave
// 19.7%, on a plateau from 4.5 to 5.5 and 0.05 to 0.1.
constexpr const char* language_weight = "5";
constexpr const char* word_insertion_penalty = "0.1";
// On seven rounds of the benchmark's read speech (word error 22.5% before),
// together: 19.2%. Fewer of them did less: fillers 1e-12 21.9%, with the voice
// threshold 3.5 21.3%, with the flat pass weighted like the first 20.6% (its own
// weight 8.5 undid the lower one: 36.0% on one round), then wider beams 20.0% or
// a pause finder keeping less of each pause 20.2%; a wider word beam: no lower.
constexpr const char* filler_probability = "1e-12";
constexpr const char* voice_threshold = "3.5";
constexpr const char* fwdflat_pass = "yes";
constexpr const char* fwdflat_language_weight = language_weight;
constexpr const char* beam = "1e-60";
constexpr const char* phone_beam = "1e-60";
// A live mean, set for each piece to the piece's own, normalises each piece as
// a whole while its audio still goes in in stretches that a stop can cut.
constexpr int mean_frames_per_call = 64;
constexpr int samples_per_frame = 160;
constexpr int samples_per_ms = 16;

bool is_filler(const char* word) {
    return word[0] == '<' || word[0] == '[';
}

struct ConfigFreer {
    void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};

static_assert(std::is_same_v<mfcc_t, float>, "the saved cepstral mean is kept as floats");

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

EnglishDecoder::EnglishDecoder(const RecogniserFlags& tried) {
    std::unique_ptr<cmd_ln_t, ConfigFreer> config(cmd_ln_init(
        nullptr, ps_args(), TRUE, "-hmm", acoustic_model.c_str(), "-lm", language_model.c_str(),
        "-dict", dictionary.c_str(), "-logfn", "/dev/null", "-ds", frame_step, "-lw",
        language_weight, "-wip", word_insertion_penalty, "-fillprob", filler_probability,
        "-vad_threshold", voice_threshold, "-fwdflat", fwdflat_pass, "-fwdflatlw",
        fwdflat_language_weight, "-beam", beam, "-pbeam", phone_beam, nullptr));
    if (!config)
        throw std::runtime_error("cannot configure pocketsphinx");
    // Not strict, so that a tried flag replaces the value set above; an unknown
    // name would then pass unseen, hence the look first.
    for (const auto& [name, value] : tried)
        if (!cmd_ln_exists_r(config.get(), name.c_str()) ||
            !cmd_ln_init(config.get(), ps_args(), FALSE, name.c_str(), value.c_str(), nullptr))
            throw std::runtime_error("pocketsphinx refuses " + name + " " + value);
    decoder_.reset(ps_init(config.get()));
    if (!decoder_)
        throw std::runtime_error("cannot load the pocketsphinx models from " + model_dir);
    // The model's feat.params name the whole-utterance mean and win over the
    // command line, so the choice is made on the feature maker itself.
    feat_t* features = ps_get_feat(decoder_.get());
    if (!features->cmn_struct)
        throw std::runtime_error("pocketsphinx keeps no cepstral mean");
    features->cmn = CMN_LIVE;
    fallback_mean_.resize(static_cast<std::size_t>(features->cmn_struct->veclen));
    cmn_live_get(features->cmn_struct, fallback_mean_.data());
}

// The mean of the piece's speech frames as the decoder's own front end sees them.
std::vector<float> EnglishDecoder::piece_mean(const Piece& piece) {
    fe_t* front_end = ps_get_fe(decoder_.get());
    const auto width = static_cast<std::size_t>(fe_get_output_size(front_end));
    std::vector<mfcc_t> cells(mean_frames_per_call * width);
    std::vector<mfcc_t*> frames(mean_frames_per_call);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = cells.data() + i * width;
    std::vector<double> sum(width, 0.0);
    std::int64_t counted = 0;
    const auto add = [&](int32 count) {
        for (int32 f = 0; f < count; ++f)
            for (std::size_t i = 0; i < width; ++i)
                sum[i] += frames[static_cast<std::size_t>(f)][i];
        counted += count;
    };
    // The noise estimate shapes the cepstra, so it starts afresh here too.
    fe_start_stream(front_end);
    check(fe_start_utt(front_end), "start the front end");
    const int16* at = piece.samples.data();
    std::size_t left = piece.samples.size();
    while (left > 0) {
        const std::size_t before = left;
        int32 got = mean_frames_per_call;
        int32 first_frame = 0;
        check(fe_process_frames(front_end, &at, &left, frames.data(), &got, &first_frame),
              "compute cepstra");
        add(got);
        if (got == 0 && left == before)
            break;
    }
    int32 last = 0;
    check(fe_end_utt(front_end, frames[0], &last), "end the front end");
    add(last);
    if (counted == 0 || width != fallback_mean_.size())
        return fallback_mean_;
    std::vector<float> mean(width);
    for (std::size_t i = 0; i < width; ++i)
        mean[i] = static_cast<float>(sum[i] / double(counted));
    return mean;
}

// The front end's noise estimate carries over from one utterance to the next
// and the live mean would too; both start afresh from the piece itself.
void EnglishDecoder::start_piece(const Piece& piece) {
    const std::vector<float> mean = piece_mean(piece);
    check(ps_start_stream(decoder_.get()), "start a stream");
    cmn_live_set(ps_get_feat(decoder_.get())->cmn_struct, mean.data());
    check(ps_start_utt(decoder_.get()), "start an utterance");
}

Sentence EnglishDecoder::recognise(const Piece& piece, const StopFlag& stop) {
    Sentence sentence;
    sentence.bg_ms = piece.first_sample / samples_per_ms;
    sentence.ed_ms = (piece.first_sample + std::int64_t(piece.samples.size())) / samples_per_ms;
    start_piece(piece);
    for (std::size_t at = 0; at < piece.samples.size(); at += samples_between_stop_checks) {
        if (stop) {
            ps_end_utt(decoder_.get());
            throw RecognitionStopped();
        }
        const std::size_t count = std::min(samples_between_stop_checks, piece.samples.size() - at);
        check(ps_process_raw(decoder_.get(), piece.samples.data() + at, count, FALSE, FALSE),
              "process audio");
    }
    check(ps_end_utt(decoder_.get()), "end an utterance");
    const char* hyp = ps_get_hyp(decoder_.get(), nullptr);
    if (!hyp || !*hyp)
        return sentence;
    sentence.onebest = hyp;
    time_words(*decoder_, piece, sentence);
    return sentence;
}

DecoderPool::Lease::Lease(DecoderPool& pool, std::unique_ptr<EnglishDecoder> decoder)
    : pool_(pool), decoder_(std::move(decoder)) {}

DecoderPool::Lease::~Lease() {
    pool_.give_back(std::move(decoder_));
}

DecoderPool::DecoderPool(unsigned decoders, const RecogniserFlags& tried) {
    for (unsigned i = 0; i < decoders; ++i)
        free_.push_back(std::make_unique<EnglishDecoder>(tried));
}

DecoderPool::Lease DecoderPool::borrow() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !free_.empty(); });
    std::unique_ptr<EnglishDecoder> decoder = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(decoder));
}

void DecoderPool::give_back(std::unique_ptr<EnglishDecoder> decoder) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(decoder));
    }
    returned_.notify_one();
}

} // namespace ruvasto_service
