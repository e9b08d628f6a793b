/*
 * Scores recognition quality by running audio through the shared engine and joining the one-best
 * text of its sentences. The read-speech recordings are scored together against their joined
 * reference texts within a bound. The go-forward clip, encoded as 16-bit PCM WAV, must match its
 * text exactly. word_error_rate itself is checked on small cases.
 */
#include "shared_engine.h"
#include "speech_samples.h"
#include "temp_folder.h"
#include "word_error_rate.h"

#include <gtest/gtest.h>
#include <string>

using namespace ruvasto_service;

namespace {

// The recogniser's own published result on these recordings is near 25%.
constexpr double read_speech_wer_bound = 0.35;
constexpr double goforward_wer_bound = 0.0;

std::string recognised_text(const std::filesystem::path& audio) {
    Recognition recognition = shared_engine()(
        audio, [](int, double) {}, not_stopping);
    EXPECT_EQ(recognition.err_no, 0) << recognition.failed;
    std::string text;
    for (const Sentence& sentence : recognition.sentences)
        text += sentence.onebest + " ";
    return text;
}

} // namespace

TEST(RecognitionQuality, ReadSpeechStaysWithinTheWordErrorBound) {
    std::string reference;
    std::string hypothesis;
    for (const ReadSpeech& speech : read_speech()) {
        reference += speech.text + " ";
        hypothesis += recognised_text(speech.wav) + " ";
    }
    ASSERT_FALSE(reference.empty());
    EXPECT_LE(word_error_rate(reference, hypothesis), read_speech_wer_bound) << hypothesis;
}

TEST(RecognitionQuality, GoForwardIsRecognisedExactly) {
    TempFolder dir;
    encode_raw_speech(goforward_raw, "-c:a pcm_s16le", dir / "goforward.wav");
    EXPECT_LE(word_error_rate(goforward_text, recognised_text(dir / "goforward.wav")),
              goforward_wer_bound);
}

TEST(WordErrorRate, CountsEditsOverReferenceWords) {
    struct Case {
        std::string reference, hypothesis;
        double rate;
    };
    // Case and punctuation do not count; one deleted, inserted or substituted word out of four
    // counts 0.25, two substitutions 0.5, and an empty reference scores 0.
    const Case cases[] = {
        {"go forward ten meters", "go forward ten meters", 0.0},
        {"Go forward, ten meters!", "go forward ten meters", 0.0},
        {"go forward ten meters", "go forward meters", 0.25},
        {"go forward ten meters", "go go forward ten meters", 0.25},
        {"go forward ten meters", "no backward ten meters", 0.5},
        {"", "", 0.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(word_error_rate(c.reference, c.hypothesis), c.rate) << c.hypothesis;
}
