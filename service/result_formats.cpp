/*
 * Turns a result's timed sentences into downloadable text, subtitles and JSON.
 * read_timed_sentences streams sentences out of the result's JSON, refusing times outside zero to
 * 1000 hours and emptying speaker ids that name nobody. parse_sentences copies them into owned
 * Sentences, and views_of points SentenceViews back at those. The views feed the plain-text,
 * SubRip, WebVTT and JSON writers, with subtitle_cues cutting the subtitle ones into cues, and
 * render_export picks a writer by file ending.
 */
#include "result_formats.h"

#include "bounded_json.h"
#include "documents.h"
#include "subtitle_cues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace {

// Larger times are not a recording's: 1000 hours.
constexpr std::int64_t longest_time_ms = 1000LL * 3600 * 1000;

// Only ASCII digits count, so a sign or a point gives nothing. At most 18 digits are read:
// eighteen nines stay below the int64_t limit of about 9.2e18, so the sum cannot overflow.
std::optional<std::int64_t> digits_value(std::string_view text) {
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

bool is_whole_number(const std::string& token) {
    return token.find_first_of(".eE") == std::string::npos;
}

// A number as the JSON reader would take it: whole ones exactly, others rounded.
std::optional<std::int64_t> number_value(const std::string& token) {
    // Whole tokens get no sign from digits_value, so "-5" is nothing and only "-0" is let through.
    // Others are read as a double and rounded: "1500.6" gives 1501, "1e3" gives 1000.
    if (is_whole_number(token)) {
        if (token == "-0")
            return 0;
        return digits_value(token); // a negative one is no time
    }
    // The JSON reader's own, which does not heed the locale's decimal mark.
    const double value = nlohmann::json::parse(token).get<double>();
    // Checked before llround so that no infinite or huge double is converted. -0.4 rounds to 0 and
    // passes milliseconds' check, while -0.6 gives -1 and fails it.
    if (!std::isfinite(value) || std::fabs(value) > double(longest_time_ms))
        return std::nullopt;
    return std::llround(value);
}

// A time given as text must be digits only, so a text "1500.5" is refused; any other field kind
// gives nothing.
std::optional<std::int64_t> milliseconds(const ScalarField& member) {
    std::optional<std::int64_t> value;
    if (member.kind == ScalarField::Kind::number)
        value = number_value(member.value);
    else if (member.kind == ScalarField::Kind::text)
        value = digits_value(member.value);
    if (!value || *value < 0 || *value > longest_time_ms)
        return std::nullopt;
    return value;
}

// Speaker ids travel as texts or whole numbers; "0" is the service's word for nobody.
std::string_view speaker_of(const ScalarField& speaker) {
    // The view points into the field's text and lasts only as long as it does. Other kinds, and
    // numbers with a point or exponent, give an empty id. "-0" is folded into "0", and "0" or an
    // id over 64 bytes also comes out empty, meaning no speaker.
    std::string_view id;
    if (speaker.kind == ScalarField::Kind::text ||
        (speaker.kind == ScalarField::Kind::number && is_whole_number(speaker.value)))
        id = speaker.value;
    if (id == "-0")
        id = "0";
    constexpr std::size_t longest_speaker_id = 64;
    return id == "0" || id.size() > longest_speaker_id ? std::string_view() : id;
}

constexpr const char* blanks = " \t";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

// Hours are not wrapped at 24. 3,723,004 ms gives 1 h, 62 % 60 = 2 min and 3723 % 60 = 3 s, so
// "01:02:03"; clock_time adds the milliseconds.
std::string clock_text(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60));
    return text;
}

std::string one_line(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    // The <= reads the piece after the last line end even when it is empty. A "\r\n" leaves an
    // empty piece between its two marks, which is skipped like any blank line, so " a \r\n\tb\n"
    // becomes "a b".
    while (from <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimmed(text.substr(from, end - from));
        if (!line.empty()) {
            if (!out.empty())
                out.push_back(' ');
            out.append(line);
        }
        from = end + 1;
    }
    return out;
}

namespace {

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

// The mark is ',' for SubRip and '.' for WebVTT: 3,723,004 ms with ',' gives "01:02:03,004".
std::string clock_time(std::int64_t ms, char fraction_mark) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%c%03lld", fraction_mark,
                  static_cast<long long>(ms % 1000));
    return clock_text(ms) + fraction;
}

std::string cue_timing(std::int64_t bg_ms, std::int64_t ed_ms, char fraction_mark) {
    return clock_time(bg_ms, fraction_mark) + " --> " + clock_time(ed_ms, fraction_mark) + "\n";
}

// SubRip has no escapes: brackets that players would read as tags, or as a
// timing in "-->", become their full-width forms.
std::string unbracketed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '<')
            out += "\xEF\xBC\x9C"; // U+FF1C
        else if (c == '>')
            out += "\xEF\xBC\x9E"; // U+FF1E
        else
            out.push_back(c);
    }
    return out;
}

std::string joined_lines(const std::vector<std::string>& lines,
                         std::string (*clean)(std::string_view)) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty())
            out += '\n';
        out += clean(line);
    }
    return out;
}

} // namespace

// The views point at the strings inside `sentences`, which must stay alive and unchanged for as
// long as the views are read.
std::vector<SentenceView> views_of(const std::vector<Sentence>& sentences) {
    std::vector<SentenceView> views;
    views.reserve(sentences.size());
    for (const Sentence& sentence : sentences)
        views.push_back({sentence.bg_ms, sentence.ed_ms, sentence.text, sentence.speaker});
    return views;
}

bool read_timed_sentences(std::string_view result_data,
                          const std::function<bool(const SentenceView&)>& take) {
    try {
        // Read as it streams: a result's sentences may be hundreds of thousands.
        return read_sentences(result_data, [&take](SentenceFields& fields) {
            // A sentence whose bg or ed is missing or out of range never reaches `take`. The &&
            // stops first and the callback answers false, just as when `take` declines.
            const auto bg_ms = milliseconds(fields.bg);
            const auto ed_ms = milliseconds(fields.ed);
            return bg_ms && ed_ms &&
                   take({*bg_ms, *ed_ms, fields.onebest, speaker_of(fields.speaker)});
        });
    } catch (const ReplyTooDeep&) {
        return false;
    } catch (const ReplyNotJson&) {
        return false;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::vector<Sentence> parse_sentences(const std::string& result_data) {
    std::vector<Sentence> sentences;
    // Each view is copied at once, since its texts last only for the call. An unfinished read
    // drops what was gathered, so bad data and data without sentences both give an empty list.
    const bool whole = read_timed_sentences(result_data, [&sentences](const SentenceView& view) {
        sentences.push_back(
            {view.bg_ms, view.ed_ms, std::string(view.text), std::string(view.speaker)});
        return true;
    });
    if (!whole)
        return {};
    return sentences;
}

// The map is keyed by std::string, hence the copy before find. A name that is present but empty
// falls back just like a missing one.
std::string speaker_label(std::string_view speaker, const SpeakerNames& names) {
    const std::string id(speaker);
    const auto named = names.find(id);
    return one_line(named != names.end() && !named->second.empty() ? named->second
                                                                   : "说话人 " + id);
}

std::string to_txt(std::string_view text, const std::vector<SentenceView>& sentences,
                   const SpeakerNames& names) {
    // With no sentences the text is given as it is, with a line end added only when it lacks one;
    // an empty text stays empty.
    if (sentences.empty())
        return text.empty() || text.back() == '\n' ? std::string(text)
                                                   : std::string(text).append("\n");
    std::string out;
    // Room once for the lines: grown by doubling, a large text would for a moment take half again.
    std::size_t room = 0;
    for (const SentenceView& sentence : sentences)
        room += sentence.text.size() + 1;
    out.reserve(room);
    // This is nullopt before the first written line, so the first sentence with a speaker gets its
    // label. A sentence with no speaker sets it to empty: speakers A, A, none, A give labels on
    // lines one and four. Skipped empty sentences change nothing.
    std::optional<std::string_view> last_speaker;
    for (const SentenceView& sentence : sentences) {
        const std::string line = one_line(sentence.text);
        if (line.empty())
            continue;
        if (!sentence.speaker.empty() && last_speaker != sentence.speaker)
            out += speaker_label(sentence.speaker, names) + "：";
        last_speaker = sentence.speaker;
        out += line;
        out += '\n';
    }
    return out;
}

std::string to_srt(const std::vector<SentenceView>& sentences, const SpeakerNames& names,
                   const SubtitleRules& rules) {
    // subtitle_cues puts this label ahead of each sentence's first cue only, where unbracketed
    // then cleans it along with the text.
    const auto prefix = [&names](std::string_view speaker) {
        return speaker.empty() ? std::string() : speaker_label(speaker, names) + "：";
    };
    std::string out;
    int number = 0;
    for (const SubtitleCue& cue : subtitle_cues(sentences, rules, prefix))
        out += std::to_string(++number) + "\n" + cue_timing(cue.bg_ms, cue.ed_ms, ',') +
               joined_lines(cue.lines, unbracketed) + "\n\n";
    return out;
}

std::string to_vtt(const std::vector<SentenceView>& sentences, const SpeakerNames& names,
                   const SubtitleRules& rules) {
    std::string out = "WEBVTT\n\n";
    // No prefix enters the text here. Instead every cue, even a later cue of a cut sentence, opens
    // with a voice tag whose label is escaped like the text.
    for (const SubtitleCue& cue :
         subtitle_cues(sentences, rules, [](std::string_view) { return std::string(); })) {
        const std::string voice = cue.speaker.empty()
                                      ? std::string()
                                      : "<v " + escape_vtt(speaker_label(cue.speaker, names)) + ">";
        out += cue_timing(cue.bg_ms, cue.ed_ms, '.') + voice + joined_lines(cue.lines, escape_vtt) +
               "\n\n";
    }
    return out;
}

nlohmann::json sentences_json(const std::vector<SentenceView>& sentences) {
    nlohmann::json out = nlohmann::json::array();
    for (const SentenceView& sentence : sentences) {
        nlohmann::json item = {
            {"bg", sentence.bg_ms}, {"ed", sentence.ed_ms}, {"text", sentence.text}};
        if (!sentence.speaker.empty())
            item["speaker"] = sentence.speaker;
        out.push_back(std::move(item));
    }
    return out;
}

namespace {

// Appends `text` as a JSON string, in pieces that end between characters, so
// that a long transcript is escaped without a whole copy beside it.
void append_json_string(std::string& out, std::string_view text) {
    constexpr std::size_t piece_bytes = 1 << 16;
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.size(), at + piece_bytes);
        // UTF-8 continuation bytes have the form 10xxxxxx, and stepping back over them lands the
        // end on a lead byte, so no character is split. With 70,000 bytes the first end is 65,536,
        // moved back if that byte continues a character.
        while (end < text.size() && end > at &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        // A piece made only of continuation bytes would leave nothing to take, so it is taken
        // whole and the loop always advances.
        if (end == at)
            end = std::min(text.size(), at + piece_bytes);
        // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
        const std::string quoted =
            nlohmann::json(text.substr(at, end - at))
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The quotes dump puts around each piece are cut off, since the whole string gets one
        // pair.
        out.append(quoted, 1, quoted.size() - 2);
        at = end;
    }
    out += '"';
}

// One member on its own line, at the export's indentation.
void append_member(std::string& out, int depth, std::string_view name) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    append_json_string(out, name);
    out += ": ";
}

// Members go in sorted order (bg, ed, speaker, text) at the depths a two-space dump gives them.
void append_sentence(std::string& out, const SentenceView& sentence) {
    out += "    {\n";
    append_member(out, 3, "bg");
    out += std::to_string(sentence.bg_ms) + ",\n";
    append_member(out, 3, "ed");
    out += std::to_string(sentence.ed_ms) + ",\n";
    if (!sentence.speaker.empty()) {
        append_member(out, 3, "speaker");
        append_json_string(out, sentence.speaker);
        out += ",\n";
    }
    append_member(out, 3, "text");
    append_json_string(out, sentence.text);
    out += "\n    }";
}

} // namespace

// Written as it goes, members in the order and layout of a two-space dump:
// a tree of a large result would take several times its size.
std::string to_json_export(const ExportSource& source) {
    constexpr std::size_t layout_per_sentence = 80;
    std::string out;
    // Twice the text leaves room for escapes, and 80 bytes a sentence for layout and numbers; too
    // little only means the string grows later.
    out.reserve(source.text.size() * 2 + source.sentences.size() * layout_per_sentence);
    out += "{\n";
    append_member(out, 1, "file");
    append_json_string(out, source.file);
    out += ",\n";
    append_member(out, 1, "sentences");
    if (source.sentences.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < source.sentences.size(); ++i) {
            if (i > 0)
                out += ",\n";
            append_sentence(out, source.sentences[i]);
        }
        out += "\n  ]";
    }
    out += ",\n";
    // Only a job whose user named its speakers carries the names.
    if (!source.speakers.empty()) {
        append_member(out, 1, "speakers");
        out += "{\n";
        bool first = true;
        for (const auto& [speaker, name] : source.speakers) {
            out += first ? "" : ",\n";
            first = false;
            append_member(out, 2, speaker);
            append_json_string(out, name);
        }
        out += "\n  },\n";
    }
    append_member(out, 1, "task_id");
    append_json_string(out, source.task_id);
    out += ",\n";
    append_member(out, 1, "text");
    append_json_string(out, source.text);
    out += "\n}\n";
    return out;
}

// txt, json, md and docx are made even without sentences. Any other name throws before the empty
// check, so an unknown format is reported even for an empty result.
std::optional<std::string> render_export(const ExportSource& source, const std::string& format) {
    if (format == "txt")
        return to_txt(source.text, source.sentences, source.speakers);
    if (format == "json")
        return to_json_export(source);
    if (format == "md")
        return to_markdown(source);
    if (format == "docx")
        return to_docx(source);
    if (format != "srt" && format != "vtt")
        throw std::invalid_argument("no such format: " + format);
    if (source.sentences.empty())
        return std::nullopt;
    return format == "vtt" ? to_vtt(source.sentences, source.speakers, source.rules)
                           : to_srt(source.sentences, source.speakers, source.rules);
}

// Default names and rules are used. `sentences` lives until return, so the views made from it stay
// valid while they are written.
std::optional<std::string> subtitles(const std::string& result_data, bool vtt) {
    const std::vector<Sentence> sentences = parse_sentences(result_data);
    if (sentences.empty())
        return std::nullopt;
    return vtt ? to_vtt(views_of(sentences)) : to_srt(views_of(sentences));
}
