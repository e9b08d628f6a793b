#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One timed sentence of a result: start and end in milliseconds, its text and
// the speaker the service named for it ("" when it named none).
struct Sentence {
    std::int64_t bg_ms = 0;
    std::int64_t ed_ms = 0;
    std::string text;
    std::string speaker;
};

// A sentence as the formats read it; its texts belong to the result it came from.
struct SentenceView {
    std::int64_t bg_ms = 0;
    std::int64_t ed_ms = 0;
    std::string_view text;
    std::string_view speaker;
};

std::vector<SentenceView> views_of(const std::vector<Sentence>& sentences);

// A job's own names for its speakers, by the service's speaker id.
using SpeakerNames = std::map<std::string, std::string>;

// Tolerant parse of a result's data as a JSON array of objects with bg, ed (numbers or numeric
// texts, ms), onebest and an optional speaker (a text or a whole number; "0" names nobody, as
// from a service that does not tell speakers apart); any other shape gives an empty list.
// Never throws.
std::vector<Sentence> parse_sentences(const std::string& result_data);
// The same reading, one sentence at a time into `take`, whose view lasts for
// the call and which gives false to stop. False when the data holds no list
// of timed sentences or was stopped: what was taken by then is to be dropped.
// Never throws beyond what `take` throws.
bool read_timed_sentences(std::string_view result_data,
                          const std::function<bool(const SentenceView&)>& take);

// The job's name for a speaker, else "说话人 N", as one line.
std::string speaker_label(std::string_view speaker, const SpeakerNames& names);

// A time from the start as hours, minutes and seconds: "01:02:03".
std::string clock_text(std::int64_t ms);

// A sentence's or a name's text as one line: its lines trimmed, those with
// nothing on them left out, the rest joined by a blank.
std::string one_line(std::string_view text);

// What a subtitle cue may hold. A line of max_line characters (not bytes);
// 0 takes 42 where a line is mostly Latin script and 16 where it is mostly Chinese.
struct SubtitleRules {
    int max_lines = 2;
    int max_line = 0;
    std::int64_t min_cue_ms = 500;
    std::int64_t max_cue_ms = 7000;
};
inline constexpr int latin_line_chars = 42;
inline constexpr int chinese_line_chars = 16;
// The widest line and most lines and longest cue anyone may ask for.
inline constexpr int most_line_chars = 1000;
inline constexpr int most_cue_lines = 20;
inline constexpr std::int64_t longest_cue_ms = 3600LL * 1000;

// Plain text ending in a line end: one sentence a line, each change of speaker
// opening with "name：", or `text` as it is when there are no sentences.
std::string to_txt(std::string_view text, const std::vector<SentenceView>& sentences,
                   const SpeakerNames& names = {});
// SubRip cues numbered from 1; sentences without visible text are left out,
// a sentence too long for one cue is cut into several by `rules`, a speaker
// prefixes a sentence's first cue, and a cue ends before the next begins. Angle
// brackets become their full-width forms: SubRip has no escapes, and players
// read them as tags (or "-->" as a timing).
std::string to_srt(const std::vector<SentenceView>& sentences, const SpeakerNames& names = {},
                   const SubtitleRules& rules = {});
// WebVTT: the header line, then the cues as for SubRip, a speaker as each cue's voice tag.
std::string to_vtt(const std::vector<SentenceView>& sentences, const SpeakerNames& names = {},
                   const SubtitleRules& rules = {});
// A result's data as SubRip (or WebVTT when `vtt`); nothing when it holds no sentences.
std::optional<std::string> subtitles(const std::string& result_data, bool vtt);
// [{"bg":MS,"ed":MS,"text":S},...], with "speaker" on the sentences that have one.
nlohmann::json sentences_json(const std::vector<SentenceView>& sentences);

// Everything an export of one result is made from; the texts stay their owners'.
struct ExportSource {
    std::string file; // the audio file's name as its owner shows it
    std::string task_id;
    std::string_view text;
    std::vector<SentenceView> sentences;
    SpeakerNames speakers;
    std::int64_t created_ms = 0; // when the job was made (ms since 1970); 0: not known
    SubtitleRules rules;
};

// Every format an export can take, by its file name ending.
inline constexpr const char* export_formats[] = {"txt", "srt", "vtt", "json", "docx", "md"};

// {"file", "task_id", "text", "sentences"} and, when the job named any,
// "speakers": {ID: NAME}; two-space indented, ending in a line end.
std::string to_json_export(const ExportSource& source);
// The file's bytes in one of export_formats; nothing for subtitles without sentences. Throws
// std::invalid_argument for another format.
std::optional<std::string> render_export(const ExportSource& source, const std::string& format);
