#include "result_formats.h"

#include "bounded_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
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

// Speaker ids travel as texts or whole numbers; "0" is the service's word for nobody.
std::string speaker_of(const nlohmann::json& speaker) {
    std::string id;
    if (speaker.is_string())
        id = speaker.get<std::string>();
    else if (speaker.is_number_integer())
        id = std::to_string(speaker.get<long long>());
    constexpr std::size_t longest_speaker_id = 64;
    return id == "0" || id.size() > longest_speaker_id ? std::string() : id;
}

std::optional<Sentence> sentence_of(RawSentence& raw) {
    const auto bg_ms = milliseconds(raw.bg);
    const auto ed_ms = milliseconds(raw.ed);
    if (!bg_ms || !ed_ms)
        return std::nullopt;
    return Sentence{*bg_ms, *ed_ms, std::move(raw.onebest), speaker_of(raw.speaker)};
}

constexpr const char* blanks = " \t";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A cue ends at a blank line, so the text keeps only its lines with something
// on them, each trimmed.
std::string cue_text(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimmed(text.substr(from, end - from));
        if (!line.empty()) {
            if (!out.empty())
                out.push_back('\n');
            out.append(line);
        }
        from = end + 1;
    }
    return out;
}

// A sentence as one line of plain text.
std::string text_line(std::string_view text) {
    std::string line = cue_text(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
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

std::string cue_timing(std::int64_t bg_ms, std::int64_t ed_ms, char fraction_mark) {
    return clock_time(bg_ms, fraction_mark) + " --> " + clock_time(ed_ms, fraction_mark) + "\n";
}

// One subtitle cue: where it shows and what it says.
struct Cue {
    std::int64_t bg_ms;
    std::int64_t ed_ms;
    std::string text;
    std::string speaker;
};

// The sentences with visible text, each ending no later than the next begins,
// so that no two cues are on screen at once.
std::vector<Cue> cues_of(const std::vector<Sentence>& sentences, bool escape) {
    std::vector<Cue> cues;
    for (const Sentence& sentence : sentences) {
        std::string text = cue_text(escape ? escape_vtt(sentence.text) : sentence.text);
        if (text.empty())
            continue;
        if (!cues.empty() && cues.back().ed_ms > sentence.bg_ms)
            cues.back().ed_ms = std::max(cues.back().bg_ms, sentence.bg_ms);
        cues.push_back({sentence.bg_ms, std::max(sentence.bg_ms, sentence.ed_ms), std::move(text),
                        sentence.speaker});
    }
    return cues;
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

std::string speaker_name(const std::string& speaker, const SpeakerNames& names) {
    const auto named = names.find(speaker);
    return named != names.end() && !named->second.empty() ? named->second : "说话人 " + speaker;
}

std::string to_txt(const std::string& text, const std::vector<Sentence>& sentences,
                   const SpeakerNames& names) {
    if (sentences.empty())
        return text.empty() || text.back() == '\n' ? text : text + "\n";
    std::string out;
    const std::string* last_speaker = nullptr;
    for (const Sentence& sentence : sentences) {
        const std::string line = text_line(sentence.text);
        if (line.empty())
            continue;
        if (!sentence.speaker.empty() && (!last_speaker || *last_speaker != sentence.speaker))
            out += speaker_name(sentence.speaker, names) + "：";
        last_speaker = &sentence.speaker;
        out += line + "\n";
    }
    return out;
}

std::string to_srt(const std::vector<Sentence>& sentences, const SpeakerNames& names) {
    std::string out;
    int number = 0;
    for (const Cue& cue : cues_of(sentences, false)) {
        const std::string prefix =
            cue.speaker.empty() ? std::string() : speaker_name(cue.speaker, names) + "：";
        out += std::to_string(++number) + "\n" + cue_timing(cue.bg_ms, cue.ed_ms, ',') + prefix +
               cue.text + "\n\n";
    }
    return out;
}

std::string to_vtt(const std::vector<Sentence>& sentences, const SpeakerNames& names) {
    std::string out = "WEBVTT\n\n";
    for (const Cue& cue : cues_of(sentences, true)) {
        const std::string voice = cue.speaker.empty()
                                      ? std::string()
                                      : "<v " + escape_vtt(speaker_name(cue.speaker, names)) + ">";
        out += cue_timing(cue.bg_ms, cue.ed_ms, '.') + voice + cue.text + "\n\n";
    }
    return out;
}

nlohmann::json sentences_json(const std::vector<Sentence>& sentences) {
    nlohmann::json out = nlohmann::json::array();
    for (const Sentence& sentence : sentences) {
        nlohmann::json item = {
            {"bg", sentence.bg_ms}, {"ed", sentence.ed_ms}, {"text", sentence.text}};
        if (!sentence.speaker.empty())
            item["speaker"] = sentence.speaker;
        out.push_back(std::move(item));
    }
    return out;
}

std::string to_json_export(const ExportSource& source) {
    nlohmann::json object = {{"file", source.file},
                             {"task_id", source.task_id},
                             {"text", source.text},
                             {"sentences", sentences_json(source.sentences)}};
    // Only a job whose user named its speakers carries the names.
    if (!source.speakers.empty())
        object["speakers"] = source.speakers;
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::string> render_export(const ExportSource& source, const std::string& format) {
    if (format == "txt")
        return to_txt(source.text, source.sentences, source.speakers);
    if (format == "json")
        return to_json_export(source);
    if (format != "srt" && format != "vtt")
        throw std::invalid_argument("no such format: " + format);
    if (source.sentences.empty())
        return std::nullopt;
    return format == "vtt" ? to_vtt(source.sentences, source.speakers)
                           : to_srt(source.sentences, source.speakers);
}

std::optional<std::string> subtitles(const std::string& result_data, bool vtt) {
    const std::vector<Sentence> sentences = parse_sentences(result_data);
    if (sentences.empty())
        return std::nullopt;
    return vtt ? to_vtt(sentences) : to_srt(sentences);
}
