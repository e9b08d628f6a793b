/*
 * Tests the audio decoder by counting the PCM samples it hands to a sink and checking the fault it
 * returns. Each input is built in a temporary folder by helpers (MP3 parts, WAVs with hand-set
 * headers, piped ffmpeg and sox output), and decode sums the sample counts over every sink call.
 * decoded_samples also expects that no fault came back, so a decode error shows up wherever
 * lengths are compared. Hostile inputs, both generated and kept as fixtures, must end with a
 * matching err_no and with no more samples than believable_samples allows for their file size.
 */
#include "audio_decoder.h"
#include "hostile_audio.h"
#include "speech_samples.h"
#include "temp_folder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace ruvasto_service;

namespace {

// Result of one decode: the fault if decode_audio reported one, and the total samples the sink
// received, which is kept even when the decode failed.
struct Decoded {
    std::optional<AudioFault> fault;
    std::int64_t samples = 0;
};

Decoded decode(const std::filesystem::path& audio) {
    Decoded decoded;
    // Only the count given to the callback is used and the sample data is ignored, so samples
    // measures length, not content.
    PcmSink sink{{}, [&](const std::int16_t*, std::size_t count) {
                     decoded.samples += std::int64_t(count);
                 }};
    decoded.fault = decode_audio(audio, sink);
    return decoded;
}

std::int64_t decoded_samples(const std::filesystem::path& audio) {
    Decoded decoded = decode(audio);
    // gtest evaluates the streamed message only when the expectation fails, so fault is
    // dereferenced only when it holds a value.
    EXPECT_FALSE(decoded.fault) << audio << ": " << decoded.fault->failed;
    return decoded.samples;
}

struct FormatChange {
    std::string name;
    int first_rate;
    int first_channels;
    int second_rate;
    int second_channels;
};

// Each pair of parts differs in rate, channel count or both, so the joined file switches format
// partway through.
const std::vector<FormatChange> format_changes = {
    {"rate 22.05 to 44.1 kHz", 22050, 1, 44100, 1},
    {"rate 44.1 to 22.05 kHz", 44100, 1, 22050, 1},
    {"stereo to mono", 44100, 2, 44100, 1},
    {"mono to stereo", 22050, 1, 22050, 2},
    {"stereo 48 kHz to mono 16 kHz", 48000, 2, 16000, 1},
};

} // namespace

TEST(AudioDecoder, DecodesAStreamThatChangesFormatToTheFullLengthOfItsParts) {
    TempFolder dir;
    for (const FormatChange& change : format_changes) {
        SCOPED_TRACE(change.name);
        encode_mp3_part(change.first_rate, change.first_channels, dir / "first.mp3");
        encode_mp3_part(change.second_rate, change.second_channels, dir / "second.mp3");
        join_files(dir / "first.mp3", dir / "second.mp3", dir / "joined.mp3");
        // The joined file must decode to exactly the sum of its parts. A decoder that stopped at
        // the change, or kept using the first part's settings, would give a different count.
        EXPECT_EQ(decoded_samples(dir / "joined.mp3"),
                  decoded_samples(dir / "first.mp3") + decoded_samples(dir / "second.mp3"));
    }
}

TEST(AudioDecoder, FailsHostileHeadersWithTheirOwnErrNo) {
    TempFolder dir;
    for (const HostileAudio& hostile : hostile_audio_files()) {
        SCOPED_TRACE(hostile.name);
        hostile.make(dir / "hostile");
        Decoded decoded = decode(dir / "hostile");
        // ASSERT ends the whole test here if no fault came back, because the next line reads
        // fault->err_no.
        ASSERT_TRUE(decoded.fault);
        EXPECT_EQ(decoded.fault->err_no, hostile.err_no) << decoded.fault->failed;
        EXPECT_FALSE(decoded.fault->failed.empty());
        // Samples already given to the sink before the fault must stay within what the file's size
        // could plausibly hold.
        EXPECT_LE(decoded.samples, believable_samples(std::filesystem::file_size(dir / "hostile")));
    }
}

TEST(AudioDecoder, DecodesRatesAndChannelsAtTheBounds) {
    TempFolder dir;
    // Both extreme rates are written with the largest allowed channel count at the same time.
    for (int rate : {min_sample_rate, max_sample_rate}) {
        // The data size is a tenth of a second of 16-bit frames: rate / 10 frames, times
        // max_channels, times 2 bytes.
        write_wav({std::uint32_t(rate), std::uint16_t(max_channels), 16,
                   std::uint32_t(rate / 10) * max_channels * 2},
                  dir / "edge.wav");
        // Whatever the input rate and channel count, the sink must receive a tenth of a second at
        // pcm_sample_rate, so channels are not counted separately.
        EXPECT_EQ(decoded_samples(dir / "edge.wav"), pcm_sample_rate / 10) << rate;
    }
}

// Hostile inputs kept as files, many found by the fuzzer, each named for the
// err_no it ends with ("26622-....wav"; 0 for audio decoded in full).
TEST(AudioDecoder, EndsEveryKeptHostileFileWithTheErrNoInItsName) {
    const std::filesystem::path kept = std::filesystem::path(RUVASTO_FIXTURES) / "hostile-audio";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        Decoded decoded = decode(entry.path());
        // The digits before the first dash give the expected err_no, so 26622-x.wav expects 26622
        // and a name starting 0- expects no fault.
        EXPECT_EQ(decoded.fault ? decoded.fault->err_no : 0,
                  std::stoi(name.substr(0, name.find('-'))));
        EXPECT_LE(decoded.samples, believable_samples(entry.file_size()));
        ++replayed;
    }
    // Without this check, an empty fixture folder would pass with nothing replayed.
    EXPECT_GT(replayed, 0);
}

namespace {

// Single quotes keep a path that contains spaces as one shell word.
std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Speech written the way a recorder writes to a pipe, where no size can be
// known up front and none can be fixed afterwards.
void ffmpeg_to_pipe(const std::string& options, const std::filesystem::path& out) {
    // The trailing cat turns ffmpeg's output into a pipe, which it cannot seek back into.
    run_command("(ffmpeg -nostdin -f s16le -ar 16000 -ac 1 -i " + quoted(goforward_raw) + " " +
                options + " - | cat > " + quoted(out) + ")");
}

void sox_to_pipe(const std::string& type, const std::filesystem::path& out) {
    run_command("(cat " + quoted(goforward_raw) +
                " | sox -t raw -r 16000 -e signed -b 16 -c 1 - -t " + type + " - | cat > " +
                quoted(out) + ")");
}

// Sets the RIFF and data sizes of a plain 44-byte-header WAV.
void set_wav_sizes(const std::filesystem::path& file, std::uint32_t riff, std::uint32_t data) {
    std::fstream wav(file, std::ios::in | std::ios::out | std::ios::binary);
    const auto put = [&wav](std::streamoff at, std::uint32_t value) {
        // The bytes go least significant first, which is how WAV stores its sizes.
        const char bytes[4] = {char(value & 0xff), char((value >> 8) & 0xff),
                               char((value >> 16) & 0xff), char((value >> 24) & 0xff)};
        wav.seekp(at);
        wav.write(bytes, 4);
    };
    // In this layout, offset 4 holds the RIFF chunk size and offset 40 holds the data chunk size.
    put(4, riff);
    put(40, data);
}

void plain_wav(const std::filesystem::path& out) {
    encode_raw_speech(goforward_raw, "-c:a pcm_s16le -fflags +bitexact -map_metadata -1 -f wav",
                      out);
}

struct StreamedCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
};

const std::vector<StreamedCase> streamed_cases = {
    {"ffmpeg WAV, sizes 0xFFFFFFFF", [](const auto& out) { ffmpeg_to_pipe("-f wav", out); }},
    {"sox WAV, sizes near 2 GiB", [](const auto& out) { sox_to_pipe("wav", out); }},
    {"WAV with sizes 0",
     [](const auto& out) {
         plain_wav(out);
         set_wav_sizes(out, 0, 0);
     }},
    {"WAV with sizes 0xFFFFFFFF",
     [](const auto& out) {
         plain_wav(out);
         set_wav_sizes(out, 0xFFFFFFFF, 0xFFFFFFFF);
     }},
    {"WAV whose header says ten times its data",
     [](const auto& out) {
         plain_wav(out);
         const auto data = std::uint32_t(std::filesystem::file_size(out) - 44);
         // In a 44-byte header the RIFF size is the data size plus 36. With 1000 data bytes this
         // writes 10036 and 10000, claiming ten times the data the file holds.
         set_wav_sizes(out, 36 + 10 * data, 10 * data);
     }},
    {"ffmpeg FLAC with no total", [](const auto& out) { ffmpeg_to_pipe("-f flac", out); }},
    {"sox FLAC with no total", [](const auto& out) { sox_to_pipe("flac", out); }},
    {"ffmpeg Opus", [](const auto& out) { ffmpeg_to_pipe("-c:a libopus -f ogg", out); }},
    {"MP3 with no length frame",
     [](const auto& out) { ffmpeg_to_pipe("-c:a libmp3lame -write_xing 0 -f mp3", out); }},
};

} // namespace

TEST(AudioDecoder, TakesASizeAHeaderCannotKnowAsUnknown) {
    TempFolder dir;
    // The raw speech is 16-bit samples at two bytes each, so half its byte size is its sample
    // count.
    const auto spoken = std::int64_t(std::filesystem::file_size(goforward_raw) / 2);
    for (const StreamedCase& streamed : streamed_cases) {
        SCOPED_TRACE(streamed.name);
        streamed.make(dir / "streamed");
        const Decoded decoded = decode(dir / "streamed");
        // Each case must decode without a fault and come within pcm_sample_rate / 10 samples, a
        // tenth of a second, of the raw speech length.
        EXPECT_FALSE(decoded.fault) << decoded.fault->failed;
        // Codecs pad and trim a little at the ends; the speech is all there.
        EXPECT_NEAR(double(decoded.samples), double(spoken), pcm_sample_rate / 10.0);
    }
}
