/*
 * Cuts a sample stream into pieces, measuring each 10 ms frame's energy in dB as it fills. Once a
 * piece holds min_piece_frames frames, its 5th and 90th percentile energies set a quiet threshold.
 * From then on, a run of min_pause_frames quiet frames cuts the piece inside the pause, and a
 * piece reaching 30 s is cut at its quietest window instead. Each cut hands the piece to the sink
 * and carries the leftover samples and their frame energies into the next piece, whose index and
 * first_sample continue the count.
 */
#include "pause_finder.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace ruvasto_service {

namespace {

constexpr std::size_t frame_samples = 160; // 10 ms at 16 kHz
constexpr std::size_t max_piece_frames = max_samples_per_piece / frame_samples;
constexpr float quiet_percentile = 0.05f;
constexpr float loud_percentile = 0.9f;
// Less spread than this between quiet and loud: no pauses to find, cut at the limit.
constexpr float min_dynamic_range_db = 6.0f;
// Below the 0 dB floor that every frame sits at, so no frame ever counts as quiet and pieces are
// cut only at the length limit.
constexpr float never_quiet_db = -1.0f;
constexpr float silence_floor_db = 0.0f;

// Mean square of one frame in dB, plus one so that silence gives log10(1) = 0. A full-scale square
// wave, with a mean near 1.07e9, gives about 90.3 dB.
float frame_energy_db(const std::int16_t* samples) {
    double sum = 0;
    for (std::size_t i = 0; i < frame_samples; ++i)
        sum += double(samples[i]) * samples[i];
    double mean = sum / frame_samples;
    return std::max(silence_floor_db, float(10.0 * std::log10(mean + 1.0)));
}

} // namespace

PauseFinder::PauseFinder(PieceSink sink, PauseCuts cuts) : sink_(std::move(sink)), cuts_(cuts) {}

void PauseFinder::add(const std::int16_t* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        piece_.samples.push_back(samples[i]);
        if (piece_.samples.size() % frame_samples == 0)
            add_frame_energy();
    }
}

void PauseFinder::finish() {
    if (piece_.samples.empty())
        return;
    sink_(std::move(piece_));
    piece_ = {};
    frame_db_.clear();
}

void PauseFinder::add_frame_energy() {
    // Cuts fall on frame boundaries, so samples.size() is exactly frame_db_.size() * 160 here and
    // the finished frame is the last 160 samples.
    const std::int16_t* frame = piece_.samples.data() + piece_.samples.size() - frame_samples;
    frame_db_.push_back(frame_energy_db(frame));
    std::size_t frames = frame_db_.size();
    // The threshold is set once, when the piece first reaches its shortest length; no pause is
    // looked for before then.
    if (frames == cuts_.min_piece_frames)
        update_quiet_level();
    if (frames <= cuts_.min_piece_frames)
        return;
    quiet_run_ = frame_db_.back() <= quiet_db_ ? quiet_run_ + 1 : 0;
    if (pause_ends_here())
        cut_at_frame(frames - quiet_run_ + std::min(cuts_.kept_pause_frames, quiet_run_));
    else if (frames >= max_piece_frames)
        cut_at_frame(quietest_frame());
}

bool PauseFinder::pause_ends_here() const {
    return quiet_run_ >= cuts_.min_pause_frames;
}

// The centre of the quietest 300 ms after the shortest piece length.
std::size_t PauseFinder::quietest_frame() const {
    std::size_t best = frame_db_.size();
    float best_sum = 0;
    float sum = 0;
    // Slides a window of min_pause_frames frames that begins at the shortest piece length. With
    // the defaults, the first full window is frames 300 to 324, whose centre is 324 + 1 - 12 =
    // 313. The strict comparison keeps the earliest of equally quiet windows.
    for (std::size_t end = cuts_.min_piece_frames; end < frame_db_.size(); ++end) {
        sum += frame_db_[end];
        if (end >= cuts_.min_piece_frames + cuts_.min_pause_frames)
            sum -= frame_db_[end - cuts_.min_pause_frames];
        if (end + 1 < cuts_.min_piece_frames + cuts_.min_pause_frames)
            continue;
        if (best == frame_db_.size() || sum < best_sum) {
            best_sum = sum;
            best = end + 1 - cuts_.min_pause_frames / 2;
        }
    }
    return best;
}

void PauseFinder::update_quiet_level() {
    std::vector<float> sorted = frame_db_;
    auto at = [&sorted](float share) {
        // For 300 frames, the index is 299 * 0.05 = 14 for the quiet share and 299 * 0.9 = 269 for
        // the loud share.
        auto nth = sorted.begin() + std::ptrdiff_t(float(sorted.size() - 1) * share);
        std::nth_element(sorted.begin(), nth, sorted.end());
        return *nth;
    };
    float quiet = at(quiet_percentile);
    float loud = at(loud_percentile);
    if (loud - quiet < min_dynamic_range_db)
        quiet_db_ = never_quiet_db;
    else
        quiet_db_ = quiet + std::min(cuts_.quiet_margin_db, (loud - quiet) / 2);
}

void PauseFinder::cut_at_frame(std::size_t frame) {
    std::size_t cut = std::min(frame * frame_samples, piece_.samples.size());
    Piece next;
    next.index = piece_.index + 1;
    next.first_sample = piece_.first_sample + std::int64_t(cut);
    next.samples.assign(piece_.samples.begin() + std::ptrdiff_t(cut), piece_.samples.end());
    piece_.samples.resize(cut);
    std::vector<float> rest(frame_db_.begin() + std::ptrdiff_t(std::min(frame, frame_db_.size())),
                            frame_db_.end());
    sink_(std::move(piece_));
    piece_ = std::move(next);
    frame_db_ = std::move(rest);
    quiet_run_ = 0;
    // Leftovers of at least min_piece_frames frames are already past the equality check in
    // add_frame_energy, so they need their threshold now. Shorter leftovers get it there.
    if (frame_db_.size() >= cuts_.min_piece_frames)
        update_quiet_level();
}

} // namespace ruvasto_service
