#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Task failures for audio that cannot be used; never 0 and never 26605.
inline constexpr int err_not_audio = 26620;
inline constexpr int err_damaged_audio = 26621;

inline constexpr int pcm_sample_rate = 16000;

// Why a file gave no usable audio.
struct AudioFault {
    int err_no = 0;
    std::string failed;
};

// Where decoded audio goes: 16 kHz mono signed 16-bit samples, chunk by chunk.
struct PcmSink {
    // Told once, before any samples, of the length the file declares (0 when unknown).
    std::function<void(std::int64_t expected_samples)> length;
    std::function<void(const std::int16_t* samples, std::size_t count)> samples;
};

// Decodes MP3, WAV, FLAC, M4A (AAC), Opus or any other format FFmpeg knows,
// recognised by the file's bytes, never its name. Never holds the whole file's
// audio. Gives the fault for a file that is not audio, damaged or cut short;
// throws std::runtime_error only when the file cannot be read at all.
std::optional<AudioFault> decode_audio(const std::filesystem::path& audio, const PcmSink& sink);
