/*
 * Builds a recognition engine that ignores the audio's content and returns one fixed text. The
 * text is split into sentences at ., !, ? and their full-width forms, and each sentence is given
 * made-up timing. The engine reads only the audio file's size, returns no sentences when the file
 * is empty, and reports progress through the decoding and recognising statuses.
 */
#include "fixed_engine.h"

#include <array>
#include <string_view>

namespace ruvasto_service {

namespace {

// Made-up timing: a pause before each sentence and a steady pace through it.
constexpr std::int64_t pause_ms = 200;
constexpr std::int64_t ms_per_byte = 60;

constexpr std::array<std::string_view, 6> sentence_ends = {".", "!", "?", "。", "！", "？"};

std::size_t end_mark_length(std::string_view rest) {
    for (std::string_view mark : sentence_ends) {
        if (rest.substr(0, mark.size()) == mark)
            return mark.size();
    }
    return 0;
}

std::string trimmed(std::string_view piece) {
    const auto first = piece.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = piece.find_last_not_of(" \t\r\n");
    return std::string(piece.substr(first, last - first + 1));
}

std::vector<Sentence> timed(const std::vector<std::string>& pieces) {
    std::vector<Sentence> sentences;
    std::int64_t clock = 0;
    for (const auto& piece : pieces) {
        Sentence sentence;
        sentence.bg_ms = clock + pause_ms;
        // Example: pieces of 5 and 3 bytes run from 200 to 500 ms and from 700 to 880 ms. Lengths
        // are counted in bytes, so a character taking three UTF-8 bytes counts three times.
        sentence.ed_ms = sentence.bg_ms + ms_per_byte * static_cast<std::int64_t>(piece.size());
        sentence.onebest = piece;
        clock = sentence.ed_ms;
        sentences.push_back(sentence);
    }
    return sentences;
}

} // namespace

std::vector<std::string> split_sentences(const std::string& text) {
    std::vector<std::string> pieces;
    std::string_view rest = text;
    std::size_t start = 0;
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t mark = end_mark_length(rest.substr(at));
        if (mark == 0) {
            ++at;
            continue;
        }
        at += mark;
        // "..." and "?!" end one sentence, not several.
        while (std::size_t more = end_mark_length(rest.substr(at)))
            at += more;
        if (auto piece = trimmed(rest.substr(start, at - start)); !piece.empty())
            pieces.push_back(piece);
        start = at;
    }
    // Text after the last mark, if any, becomes a final sentence.
    if (auto piece = trimmed(rest.substr(start)); !piece.empty())
        pieces.push_back(piece);
    return pieces;
}

Engine make_fixed_engine(const std::string& text) {
    const std::vector<Sentence> sentences = timed(split_sentences(text));
    return [sentences](const std::filesystem::path& audio, const EngineProgress& progress,
                       const StopFlag& stop) {
        // Only a stop requested before the call throws; once past this check, the run completes.
        if (stop)
            throw RecognitionStopped();
        progress(status_decoding, 0.0);
        const bool silent = std::filesystem::file_size(audio) == 0;
        progress(status_recognising, 0.0);
        Recognition recognition;
        if (!silent)
            recognition.sentences = sentences;
        progress(status_recognising, 1.0);
        return recognition;
    };
}

} // namespace ruvasto_service
