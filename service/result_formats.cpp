#include "result_formats.h"

#include "bounded_json.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

// Larger times are not a recording's: 1000 hours.
constexpr std::int64_t longest_time_ms = 1000LL * 3600 * 1000;

std::optional<std::int64_t> digits_value(const std::string& text) {
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::int64_t> milliseconds(const nlohmann::json& member) {
    std::optional<std::int64_t> value;
    if (member.is_number_unsigned())
        value = static_cast<std::int64_t>(
            std::min<std::uint64_t>(member.get<std::uint64_t>(), longest_time_ms + 1));
    else if (member.is_number_integer())
        value = member.get<std::int64_t>();
    else if (member.is_number_float() && std::isfinite(member.get<double>()) &&
             std::fabs(member.get<double>()) <= double(longest_time_ms))
        value = std::llround(member.get<double>());
    else if (member.is_string())
        value = digits_value(member.get<std::string>());
    if (!value || *value < 0 || *value > longest_time_ms)
        return std::nullopt;
    return value;
}

std::optional<Sentence> sentence_of(RawSentence& raw) {
    const auto bg_ms = milliseconds(raw.bg);
    const auto ed_ms = milliseconds(raw.ed);
    if (!bg_ms || !ed_ms)
        return std::nullopt;
    return Sentence{*bg_ms, *ed_ms, std::move(raw.onebest)};
}

// A cue ends at a blank line, so the text keeps only its lines with something on them.
std::string cue_text(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(from, end - from);
        if (line.find_first_not_of(" \t") != std::string_view::npos) {
            if (!out.empty())
                out.push_back('\n');
            out.append(line);
        }
        from = end + 1;
    }
    return out;
}

std::string escape_vtt(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

std::string clock_time(std::int64_t ms, char fraction_mark) {
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld",
                  static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60), fraction_mark,
                  static_cast<long long>(ms % 1000));
    return text;
}

std::string cue_timing(const Sentence& sentence, char fraction_mark) {
    return clock_time(sentence.bg_ms, fraction_mark) + " --> " +
           clock_time(sentence.ed_ms, fraction_mark) + "\n";
}

} // namespace

std::vector<Sentence> parse_sentences(const std::string& result_data) {
    try {
        // Read as it streams: a result's sentences may be hundreds of thousands.
        std::optional<std::vector<RawSentence>> raw = parse_raw_sentences(result_data);
        if (!raw)
            return {};
        std::vector<Sentence> sentences;
        sentences.reserve(raw->size());
        for (RawSentence& item : *raw) {
            auto sentence = sentence_of(item);
            if (!sentence)
                return {};
            sentences.push_back(std::move(*sentence));
        }
        return sentences;
    } catch (const std::exception&) {
        return {};
    }
}

std::string to_srt(const std::vector<Sentence>& sentences) {
    std::string out;
    int number = 0;
    for (const Sentence& sentence : sentences) {
        const std::string text = cue_text(sentence.text);
        if (text.empty())
            continue;
        out += std::to_string(++number) + "\n" + cue_timing(sentence, ',') + text + "\n\n";
    }
    return out;
}

std::string to_vtt(const std::vector<Sentence>& sentences) {
    std::string out = "WEBVTT\n\n";
    for (const Sentence& sentence : sentences) {
        const std::string text = cue_text(escape_vtt(sentence.text));
        if (text.empty())
            continue;
        out += cue_timing(sentence, '.') + text + "\n\n";
    }
    return out;
}

nlohmann::json sentences_json(const std::vector<Sentence>& sentences) {
    nlohmann::json out = nlohmann::json::array();
    for (const Sentence& sentence : sentences)
        out.push_back({{"bg", sentence.bg_ms}, {"ed", sentence.ed_ms}, {"text", sentence.text}});
    return out;
}

std::optional<std::string> subtitles(const std::string& result_data, bool vtt) {
    const std::vector<Sentence> sentences = parse_sentences(result_data);
    if (sentences.empty())
        return std::nullopt;
    return vtt ? to_vtt(sentences) : to_srt(sentences);
}
