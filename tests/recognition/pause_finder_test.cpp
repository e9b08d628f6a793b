/*
 * Tests PauseFinder on 16 kHz audio fed in uneven chunks, with numbered pieces collected through
 * its callback. The synthetic audio alternates 440 Hz tone bursts with gaps that carry only slight
 * hiss. cut feeds it in chunks of 1234 samples, calls finish and returns the pieces. The tests
 * check that the pieces rebuild the input exactly and in order, that none exceeds 30 seconds, that
 * every cut falls between quiet samples, and that each piece starts kept_pause_frames frames after
 * its pause began.
 */
#include "pause_finder.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

using namespace ruvasto_service;

namespace {

constexpr std::size_t rate = 16000;
constexpr std::size_t max_piece_samples = 30 * rate;
constexpr std::size_t feed_chunk = 1234; // deliberately not a frame multiple

// Bursts of a loud tone, each followed by a quiet gap.
std::vector<std::int16_t> bursts(double burst_s, double gap_s, double total_s) {
    std::vector<std::int16_t> audio;
    for (std::size_t i = 0; i < std::size_t(total_s * rate); ++i) {
        double t = double(i) / rate;
        // A sample is loud in the first burst_s seconds of each burst_s + gap_s period; a zero gap
        // makes the whole clip one tone.
        bool loud = std::fmod(t, burst_s + gap_s) < burst_s;
        // The hiss is i×7919 mod 13 minus 6, so it stays within −6..6, far under is_quiet's 100,
        // while the tone peaks near 8000.
        double noise = (i * 7919 % 13) - 6.0; // a little hiss even in the gaps
        audio.push_back(std::int16_t((loud ? 8000 * std::sin(t * 2 * M_PI * 440) : 0) + noise));
    }
    return audio;
}

std::vector<Piece> cut(const std::vector<std::int16_t>& audio, PauseCuts cuts = {}) {
    std::vector<Piece> pieces;
    PauseFinder finder([&](Piece piece) { pieces.push_back(std::move(piece)); }, cuts);
    // The last chunk takes the remainder; 16000 samples end with a chunk of 16000 − 12×1234 =
    // 1192.
    for (std::size_t at = 0; at < audio.size(); at += feed_chunk)
        finder.add(audio.data() + at, std::min(feed_chunk, audio.size() - at));
    // The test expects the tail as well, so finish must follow the last add.
    finder.finish();
    return pieces;
}

bool is_quiet(std::int16_t sample) {
    return std::abs(sample) < 100;
}

} // namespace

TEST(PauseFinder, KeepsEverySampleInOrderAndNoPieceTooLong) {
    struct Case {
        double burst_s, gap_s, total_s;
    };
    // Regular pauses over 95 s; short sounds and pauses; 70 s of tone with no pause, which must
    // still be split to keep pieces within 30 s; and a clip shorter than one piece.
    const Case cases[] = {{4, 0.5, 95}, {0.2, 0.05, 70}, {100, 0, 70}, {1, 1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.burst_s);
        std::vector<std::int16_t> audio = bursts(c.burst_s, c.gap_s, c.total_s);
        std::vector<std::int16_t> joined;
        std::int64_t next_first = 0;
        std::vector<Piece> pieces = cut(audio);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].index, i);
            EXPECT_EQ(pieces[i].first_sample, next_first);
            EXPECT_LE(pieces[i].samples.size(), max_piece_samples);
            next_first += std::int64_t(pieces[i].samples.size());
            joined.insert(joined.end(), pieces[i].samples.begin(), pieces[i].samples.end());
        }
        EXPECT_EQ(joined, audio);
    }
}

TEST(PauseFinder, CutsInsidePauses) {
    std::vector<std::int16_t> audio = bursts(4, 0.5, 95);
    std::vector<Piece> pieces = cut(audio);
    ASSERT_GE(pieces.size(), 3u);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto at = std::size_t(pieces[i].first_sample);
        // Both samples either side of a cut must be quiet, so the cut sits inside a gap and not at
        // its edge.
        EXPECT_TRUE(is_quiet(audio[at - 1]) && is_quiet(audio[at])) << "cut at sample " << at;
    }
}

TEST(PauseFinder, KeepsTheChosenShareOfEachPauseAtAPieceEnd) {
    // Each piece's shortest length ends inside a burst, so it hears every pause whole.
    constexpr std::int64_t burst_samples = 2 * rate;
    // Bursts of 2 s and gaps of 0.5 s repeat every 40000 samples, and each gap begins 32000
    // samples into its period.
    constexpr std::int64_t period_samples = rate * 5 / 2;
    constexpr std::int64_t frame_samples = 160;
    for (std::size_t kept : {0u, 5u, 13u, 25u}) {
        SCOPED_TRACE(kept);
        PauseCuts cuts;
        cuts.kept_pause_frames = kept;
        std::vector<Piece> pieces = cut(bursts(2, 0.5, 30), cuts);
        ASSERT_GE(pieces.size(), 3u);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            // Stepping back kept frames of 160 samples from a piece's start must land on a gap's
            // start; with 5 kept frames a cut at 72800 gives 72000, and 72000 mod 40000 is 32000.
            const std::int64_t pause_start =
                pieces[i].first_sample - std::int64_t(kept) * frame_samples;
            EXPECT_EQ(pause_start % period_samples, burst_samples) << "piece " << i;
        }
    }
}
