#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ruvasto_service {

inline constexpr std::size_t max_samples_per_piece = std::size_t{30} * 16000;

// Where the pause finder cuts, in 10 ms frames and dB; the defaults are the
// service's, a tuning run may try others.
struct PauseCuts {
    std::size_t min_piece_frames = 300;
    // 250 ms, not 300: the benchmark's read speech went from 22.7% word error to
    // 20.0%; 150 ms gave 22.7%, 200 ms 21.3%, 500 ms 22.7%, and shortest pieces
    // of 1.5 s or 6 s no better (22.7%, 21.3%).
    std::size_t min_pause_frames = 25;
    // Of those, the frames a piece keeps at its end, at most min_pause_frames;
    // the rest go to the next piece. 10, not the middle 13: seven rounds of the
    // read speech went from 20.0% to 19.2% word error; 8 gave more than 10.
    std::size_t kept_pause_frames = 10;
    // Quiet: within this many dB of the piece's quiet end, and nearer it than the loud end.
    float quiet_margin_db = 10.0f;
};

// A stretch of 16 kHz mono audio, cut at pauses.
struct Piece {
    std::size_t index = 0;
    std::int64_t first_sample = 0;
    std::vector<std::int16_t> samples;
};

// Cuts a stream of 16 kHz samples into pieces of at most 30 s, at the middle of
// the first pause once a piece is 3 s long, so pieces are mostly whole sentences.
// A pause is a run of quiet 10 ms frames, quiet measured against the piece's
// own loudness, so it works on any recording level. Holds only the piece in hand.
class PauseFinder {
  public:
    using PieceSink = std::function<void(Piece)>;

    explicit PauseFinder(PieceSink sink, PauseCuts cuts = {});

    void add(const std::int16_t* samples, std::size_t count);
    // Hands over what is left as the last piece.
    void finish();

  private:
    void add_frame_energy();
    bool pause_ends_here() const;
    std::size_t quietest_frame() const;
    void cut_at_frame(std::size_t frame);
    void update_quiet_level();

    PieceSink sink_;
    PauseCuts cuts_;
    Piece piece_;
    std::vector<float> frame_db_;
    float quiet_db_ = 0;
    std::size_t quiet_run_ = 0;
};

} // namespace ruvasto_service
