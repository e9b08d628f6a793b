#include "sentence_columns.h"

#include "utf8.h"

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

// Whether each sentence's words can be sliced from the text by their lengths.
bool sliceable(const HeldResult& result) {
    if (result.sentence_count() == 0)
        return result.text().empty();
    if (!result.sentences_make_up_text())
        return false;
    bool whole = true;
    result.each_sentence([&whole](const SentenceView& sentence) {
        whole = whole && utf16_length(sentence.text).has_value();
    });
    return whole;
}

template <typename Put>
void write_column(JsonOut& out, const char* name, const HeldResult& result, Put put) {
    out.put(name);
    out.put(":[");
    bool first = true;
    result.each_sentence([&](const SentenceView& sentence) {
        if (!first)
            out.put(",");
        first = false;
        put(sentence);
    });
    out.put("]");
}

} // namespace

void write_result_members(JsonOut& out, const HeldResult& result) {
    const bool sliced = sliceable(result);
    out.reserve(result.text().size() * (sliced ? 1 : 2) +
                result.sentence_count() * room_per_sentence);
    out.put("\"text\":");
    out.string(result.text());
    out.put(",\"sentences\":{");
    write_column(out, "\"bg\"", result, [&out](const SentenceView& s) { out.number(s.bg_ms); });
    write_column(out, ",\"ed\"", result, [&out](const SentenceView& s) { out.number(s.ed_ms); });
    if (sliced)
        write_column(out, ",\"length\"", result, [&out](const SentenceView& s) {
            out.number(static_cast<std::int64_t>(utf16_length(s.text).value_or(0)));
        });
    else
        write_column(out, ",\"text\"", result,
                     [&out](const SentenceView& s) { out.string(s.text); });
    bool spoken = false;
    result.each_sentence(
        [&spoken](const SentenceView& s) { spoken = spoken || !s.speaker.empty(); });
    if (spoken)
        write_column(out, ",\"speaker\"", result,
                     [&out](const SentenceView& s) { out.string(s.speaker); });
    out.put("}");
}
