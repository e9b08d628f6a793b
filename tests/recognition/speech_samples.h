#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Where Debian's pocketsphinx-testdata puts its recordings.
inline const std::filesystem::path testdata_dir = "/usr/share/pocketsphinx/test/data";
// Headerless 16 kHz mono s16 "go forward ten meters".
inline const std::filesystem::path goforward_raw = testdata_dir / "goforward.raw";
inline constexpr const char* goforward_text = "go forward ten meters";

// A read-speech recording with what was said.
struct ReadSpeech {
    std::filesystem::path wav;
    std::string text;
};

// The testdata's read speech, with its transcription.
std::vector<ReadSpeech> read_speech();

// Runs a shell command quietly; throws when it fails.
void run_command(const std::string& command);

// Encodes the headerless 16 kHz sample into `out` with ffmpeg, using the given
// output options (codec, rate, channels, container).
void encode_raw_speech(const std::filesystem::path& raw, const std::string& options,
                       const std::filesystem::path& out);

// Encodes a recording ffmpeg can read into `out`, as above.
void encode_speech(const std::filesystem::path& in, const std::string& options,
                   const std::filesystem::path& out);

// Keeps only the first share of the file's bytes.
void truncate_file(const std::filesystem::path& file, double share);
