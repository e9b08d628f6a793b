#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Audio files that break the rules real recordings keep, made at test time.

// A short 16-bit PCM WAV whose header fields say what the caller asks,
// whether or not the data agrees.
struct WavHeader {
    std::uint32_t sample_rate = 8000;
    std::uint16_t channels = 1;
    std::uint16_t bits = 16;
    std::uint32_t data_bytes = 64;
};
void write_wav(const WavHeader& header, const std::filesystem::path& out);

// Speech as an MP3 made at one rate and channel count, with no header frame,
// so that such files can be joined into one stream.
void encode_mp3_part(int sample_rate, int channels, const std::filesystem::path& out);

// The files one after the other in `out`.
void join_files(const std::filesystem::path& first, const std::filesystem::path& second,
                const std::filesystem::path& out);

// An hour of digital silence at 8 kHz in FLAC frames of the largest size, with
// no padding: far more audio than its few bytes can believably hold. Its header
// tells the length, or says nothing of it.
void write_silent_flac_hour(const std::filesystem::path& out, bool hide_length);

// A file no recording is, and the err_no its task must fail with.
struct HostileAudio {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    int err_no;
};

// Absurd header values and more audio than the file can hold.
const std::vector<HostileAudio>& hostile_audio_files();
