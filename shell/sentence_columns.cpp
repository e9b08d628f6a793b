#include "sentence_columns.h"

#include "utf8.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace {

// Bytes a sentence takes in the columns beside its text, to reserve at once.
constexpr std::size_t room_per_sentence = 32;

// The length of `text` as the page counts it, or nothing when it is not
// well-formed UTF-8: its bytes then may not become the same characters in
// the sentence as in the whole text.
std::optional<std::size_t> utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_utf8_length(text, at);
        if (length == 0)
            return std::nullopt;
        units += length == 4 ? 2 : 1;
        at += length;
    }
    return units;
}

bool make_up(std::string_view text, const std::vector<SentenceView>& sentences) {
    std::size_t at = 0;
    for (const SentenceView& sentence : sentences) {
        if (text.compare(at, sentence.text.size(), sentence.text) != 0)
            return false;
        at += sentence.text.size();
    }
    return at == text.size();
}

// Each sentence's length in the text, or nothing when one cannot be sliced from it.
std::optional<std::vector<std::size_t>> slice_lengths(std::string_view text,
                                                      const std::vector<SentenceView>& sentences) {
    if (!make_up(text, sentences))
        return std::nullopt;
    std::vector<std::size_t> lengths;
    lengths.reserve(sentences.size());
    for (const SentenceView& sentence : sentences) {
        const std::optional<std::size_t> length = utf16_length(sentence.text);
        if (!length)
            return std::nullopt;
        lengths.push_back(*length);
    }
    return lengths;
}

template <typename Put>
void write_column(JsonOut& out, const char* name, std::size_t count, Put put) {
    out.put(name);
    out.put(":[");
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out.put(",");
        put(i);
    }
    out.put("]");
}

} // namespace

void write_result_members(JsonOut& out, std::string_view text,
                          const std::vector<SentenceView>& sentences) {
    const std::optional<std::vector<std::size_t>> lengths = slice_lengths(text, sentences);
    out.reserve(text.size() * (lengths ? 1 : 2) + sentences.size() * room_per_sentence);
    out.put("\"text\":");
    out.string(text);
    out.put(",\"sentences\":{");
    const std::size_t count = sentences.size();
    write_column(out, "\"bg\"", count, [&](std::size_t i) { out.number(sentences[i].bg_ms); });
    write_column(out, ",\"ed\"", count, [&](std::size_t i) { out.number(sentences[i].ed_ms); });
    if (lengths)
        write_column(out, ",\"length\"", count,
                     [&](std::size_t i) { out.number(static_cast<std::int64_t>((*lengths)[i])); });
    else
        write_column(out, ",\"text\"", count,
                     [&](std::size_t i) { out.string(sentences[i].text); });
    const bool spoken = std::any_of(sentences.begin(), sentences.end(),
                                    [](const SentenceView& s) { return !s.speaker.empty(); });
    if (spoken)
        write_column(out, ",\"speaker\"", count,
                     [&](std::size_t i) { out.string(sentences[i].speaker); });
    out.put("}");
}
