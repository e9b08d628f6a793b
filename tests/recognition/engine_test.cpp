/*
 * Tests the shared recognition engine end to end on speech encoded in several formats. The checks
 * cover word error rate, sentence timing, progress reports, the err_no for bad input and
 * concurrent calls. recognise runs shared_engine() with a progress callback that ignores its
 * reports and with not_stopping. joined_text concatenates each sentence's best text, each followed
 * by a space, so results can be compared. threads_per_file is checked directly against a table of
 * decoder and file counts.
 */
#include "shared_engine.h"
#include "speech_samples.h"
#include "temp_folder.h"
#include "word_error_rate.h"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ruvasto_service;

namespace {

// One word in four may go astray through a lossy codec.
constexpr double format_wer_bound = 0.25;

std::string joined_text(const Recognition& recognition) {
    std::string text;
    for (const Sentence& sentence : recognition.sentences)
        text += sentence.onebest + " ";
    return text;
}

Recognition recognise(const std::filesystem::path& audio) {
    return shared_engine()(
        audio, [](int, double) {}, not_stopping);
}

// The table rounds the share up and bounds it. For example, 5 decoders over 2 files give 3, 2 over
// 4 still give 1, 32 over 1 stop at 8, and 0 over 0 gives 1.
TEST(ThreadsPerFile, SharesTheDecodersEvenlyAmongTheFilesAtOnce) {
    const struct {
        unsigned decoders;
        unsigned files;
        unsigned threads;
    } cases[] = {
        {1, 1, 1}, {2, 1, 2},  {4, 2, 2},   {4, 4, 1}, {5, 2, 3},
        {2, 4, 1}, {32, 1, 8}, {16, 16, 1}, {0, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threads_per_file(c.decoders, c.files), c.threads)
            << c.decoders << " decoders, " << c.files << " files";
}

struct FormatCase {
    std::string file_name;
    std::string ffmpeg_options;
};

// Options without -f leave ffmpeg to pick the container from the file name. The rates and channel
// counts vary so the inputs differ from the raw source.
const std::vector<FormatCase> format_cases = {
    {"speech.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 96k"},
    {"speech.wav", "-ar 44100 -ac 2 -c:a pcm_s16le"},
    {"speech.flac", "-ar 22050 -c:a flac"},
    {"speech.m4a", "-ar 44100 -c:a aac -b:a 96k"},
    {"speech.opus", "-c:a libopus -b:a 32k"},
    // Named for one format, made in another: the bytes decide.
    {"speech-really-flac.mp3", "-c:a flac -f flac"},
    {"speech-really-mp3.wav", "-c:a libmp3lame -f mp3"},
};

} // namespace

TEST(PocketsphinxEngine, RecognisesSpeechInEveryFormatByItsContent) {
    TempFolder dir;
    for (const FormatCase& format : format_cases) {
        SCOPED_TRACE(format.file_name);
        encode_raw_speech(goforward_raw, format.ffmpeg_options, dir / format.file_name);
        Recognition recognition = recognise(dir / format.file_name);
        EXPECT_EQ(recognition.err_no, 0) << recognition.failed;
        // The word error rate against the known transcript must be at most 0.25, and the
        // recognised text is printed when it is not.
        EXPECT_LE(word_error_rate(goforward_text, joined_text(recognition)), format_wer_bound)
            << joined_text(recognition);
    }
}

TEST(PocketsphinxEngine, TimesTheSentenceWithinTheAudio) {
    TempFolder dir;
    encode_raw_speech(goforward_raw, "-c:a pcm_s16le", dir / "speech.wav");
    Recognition recognition = recognise(dir / "speech.wav");
    ASSERT_EQ(recognition.sentences.size(), 1u);
    const Sentence& sentence = recognition.sentences.front();
    // The raw speech is 16 kHz 16-bit mono, which is 32 bytes per millisecond, so the file size
    // divided by 32 is its length in ms.
    auto audio_ms = std::int64_t(std::filesystem::file_size(goforward_raw) / 32);
    EXPECT_GE(sentence.bg_ms, 0);
    EXPECT_LT(sentence.bg_ms, sentence.ed_ms);
    // The sentence must lie inside the audio: it starts at or after zero, ends after it starts,
    // and ends no later than the audio does.
    EXPECT_LE(sentence.ed_ms, audio_ms);
}

TEST(PocketsphinxEngine, ReportsDecodingThenRecognisingUpToDone) {
    TempFolder dir;
    encode_raw_speech(goforward_raw, "-c:a flac", dir / "speech.flac");
    std::mutex mutex;
    std::vector<std::pair<int, double>> reports;
    shared_engine()(
        dir / "speech.flac",
        [&](int status, double done) {
            // The reports are locked in case they arrive from more than one thread.
            std::lock_guard lock(mutex);
            reports.emplace_back(status, done);
        },
        not_stopping);
    ASSERT_GE(reports.size(), 2u);
    // The first report must be decoding, and the last must be recognising, finished at 1.0.
    EXPECT_EQ(reports.front().first, status_decoding);
    EXPECT_EQ(reports.back(), std::make_pair(status_recognising, 1.0));
    // A status may only stay the same or rise, which requires status_decoding to be below
    // status_recognising. Within one status, the fraction done must never fall.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first, reports[i - 1].first);
        if (reports[i].first == reports[i - 1].first) {
            EXPECT_GE(reports[i].second, reports[i - 1].second);
        }
    }
}

struct BadAudioCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    int err_no;
};

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

// Text files given audio names must fail as not audio, while a cut MP3 must fail as damaged audio.
const std::vector<BadAudioCase> bad_audio_cases = {
    {"notes.txt",
     [](const auto& file) { write_text(file, "Shopping list: milk, bread, ten eggs.\n"); },
     err_not_audio},
    {"notes.mp3", [](const auto& file) { write_text(file, "Not an MP3 at all, only text.\n"); },
     err_not_audio},
    {"cut.mp3",
     [](const auto& file) {
         encode_speech(read_speech().front().wav, "-c:a libmp3lame -b:a 64k", file);
         // The MP3 is cut short only after encoding, so it starts as valid audio.
         truncate_file(file, 0.4);
     },
     err_damaged_audio},
};

TEST(PocketsphinxEngine, EndsBadAudioAsAFailedTaskWithItsErrNo) {
    TempFolder dir;
    for (const BadAudioCase& bad : bad_audio_cases) {
        SCOPED_TRACE(bad.name);
        bad.make(dir / bad.name);
        Recognition recognition = recognise(dir / bad.name);
        EXPECT_EQ(recognition.err_no, bad.err_no);
        EXPECT_FALSE(recognition.failed.empty());
        // A failure must come with a message and give no partial sentences.
        EXPECT_TRUE(recognition.sentences.empty());
    }
    // Still recognising after all that.
    encode_raw_speech(goforward_raw, "-c:a flac", dir / "after.flac");
    EXPECT_EQ(recognise(dir / "after.flac").err_no, 0);
}

TEST(PocketsphinxEngine, ReadsNoOtherFileThatAnUploadNames) {
    TempFolder dir;
    encode_raw_speech(goforward_raw, "-c:a pcm_s16le", dir / "real.wav");
    // The list names a real WAV that sits beside it, so following the list would produce speech.
    write_text(dir / "list.ffconcat", "ffconcat version 1.0\nfile 'real.wav'\n");
    // The service's working folder is where a named file would be looked for.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const Recognition recognition = recognise(dir / "list.ffconcat");
    // The working folder is restored before the checks so that later tests run from the folder
    // they started in.
    std::filesystem::current_path(before);
    // The concat list must be rejected as not audio rather than read through to the file it names.
    EXPECT_EQ(recognition.err_no, err_not_audio);
    EXPECT_TRUE(recognition.sentences.empty());
}

TEST(PocketsphinxEngine, GivesNoSentencesForAnEmptyFile) {
    TempFolder dir;
    write_text(dir / "empty.wav", "");
    const Recognition recognition = recognise(dir / "empty.wav");
    // An empty file counts as success with no sentences, not as err_not_audio.
    EXPECT_EQ(recognition.err_no, 0);
    EXPECT_TRUE(recognition.sentences.empty());
}

TEST(PocketsphinxEngine, ServesSeveralCallsAtOnce) {
    TempFolder dir;
    encode_raw_speech(goforward_raw, "-c:a flac", dir / "speech.flac");
    std::vector<std::string> texts(4);
    std::vector<std::thread> callers;
    for (auto& text : texts)
        callers.emplace_back([&] { text = joined_text(recognise(dir / "speech.flac")); });
    for (auto& caller : callers)
        caller.join();
    for (const auto& text : texts)
        EXPECT_EQ(text, texts.front());
}

TEST(PocketsphinxEngine, MissingFileIsAFaultOfItsOwn) {
    // A missing file throws instead of returning an err_no.
    EXPECT_THROW(recognise("/nonexistent/audio.mp3"), std::runtime_error);
}
