#include "sentence_columns.h"

#include <algorithm>
#include <cstddef>

namespace {

// Bytes a sentence takes in the columns beside its text, to reserve at once.
constexpr std::size_t room_per_sentence = 32;

template <typename Put>
void write_column(JsonOut& out, const char* name, const std::vector<SentenceView>& sentences,
                  Put put) {
    out.put(name);
    out.put(":[");
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0)
            out.put(",");
        put(sentences[i]);
    }
    out.put("]");
}

} // namespace

void write_sentence_columns(JsonOut& out, const std::vector<SentenceView>& sentences) {
    std::size_t text_bytes = 0;
    for (const SentenceView& sentence : sentences)
        text_bytes += sentence.text.size();
    out.reserve(text_bytes + sentences.size() * room_per_sentence);
    out.put("{");
    write_column(out, "\"bg\"", sentences, [&out](const SentenceView& s) { out.number(s.bg_ms); });
    write_column(out, ",\"ed\"", sentences, [&out](const SentenceView& s) { out.number(s.ed_ms); });
    write_column(out, ",\"text\"", sentences,
                 [&out](const SentenceView& s) { out.string(s.text); });
    const bool spoken = std::any_of(sentences.begin(), sentences.end(),
                                    [](const SentenceView& s) { return !s.speaker.empty(); });
    if (spoken)
        write_column(out, ",\"speaker\"", sentences,
                     [&out](const SentenceView& s) { out.string(s.speaker); });
    out.put("}");
}

bool sentences_make_up(std::string_view text, const std::vector<SentenceView>& sentences) {
    std::size_t at = 0;
    for (const SentenceView& sentence : sentences) {
        if (text.compare(at, sentence.text.size(), sentence.text) != 0)
            return false;
        at += sentence.text.size();
    }
    return at == text.size();
}
