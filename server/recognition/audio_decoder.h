#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ruvasto_service {

// Task failures for audio that cannot be used; never 0 and never 26605.
inline constexpr int err_not_audio = 26620;
inline constexpr int err_damaged_audio = 26621;
inline constexpr int err_unlikely_sample_rate = 26622;
inline constexpr int err_unlikely_channels = 26623;
inline constexpr int err_unlikely_length = 26624;

inline constexpr int pcm_sample_rate = 16000;

// Beyond these a header is damaged or hostile: resampling from rates far off
// 16 kHz builds filters of gigabytes.
inline constexpr int min_sample_rate = 2000;
inline constexpr int max_sample_rate = 384000;
inline constexpr int max_channels = 64;
// The most 16 kHz samples a file byte can believably hold (silence in long
// Opus or FLAC frames comes near 2000), plus a few seconds for tiny files.
inline constexpr std::int64_t max_samples_per_file_byte = 4096;
inline constexpr std::int64_t length_grace_samples = std::int64_t{10} * pcm_sample_rate;
// No single buffer of the decoding libraries may be larger, whatever a header
// declares (set for the whole process, where they serve only this decoder),
// and no decoded frame longer: with the bounds above, one decoding holds at
// most decode_memory_bound.
inline constexpr std::size_t max_decoder_allocation = 64u << 20;
inline constexpr std::int64_t max_frame_samples = 1 << 20;
inline constexpr std::size_t decode_memory_bound = 192u << 20;

// Why a file gave no usable audio.
struct AudioFault {
    int err_no = 0;
    std::string failed;
};

// Where decoded audio goes: 16 kHz mono signed 16-bit samples, chunk by chunk.
struct PcmSink {
    // Told once, before any samples, of the length the file declares (0 when
    // unknown), at most believable_samples.
    std::function<void(std::int64_t expected_samples)> length;
    std::function<void(const std::int16_t* samples, std::size_t count)> samples;
};

// The most 16 kHz samples a file of this many bytes may decode to.
std::int64_t believable_samples(std::uintmax_t file_bytes);

// Decodes MP3, WAV, FLAC, M4A (AAC), Opus or any other format FFmpeg knows,
// recognised by the file's bytes, never its name. Never holds the whole file's
// audio. A change of rate, channels or sample format mid-stream is resampled
// afresh from that frame on. A size the header cannot know (a file written to a
// pipe) is taken as unknown, and plain samples are read to the file's end.
// Gives the fault for a file that is not audio, damaged, cut short of a length
// its codec vouches for, or decoding to more than believable_samples; throws
// std::runtime_error only when the file cannot be read at all.
std::optional<AudioFault> decode_audio(const std::filesystem::path& audio, const PcmSink& sink);

} // namespace ruvasto_service
