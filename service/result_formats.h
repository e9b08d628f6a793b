#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// One timed sentence of a result: start and end in milliseconds, and its text.
struct Sentence {
    std::int64_t bg_ms = 0;
    std::int64_t ed_ms = 0;
    std::string text;
};

// Tolerant parse of a result's data as a JSON array of objects with bg, ed (numbers or numeric
// texts, ms) and onebest; any other shape gives an empty list. Never throws.
std::vector<Sentence> parse_sentences(const std::string& result_data);

// SubRip cues numbered from 1; sentences without visible text are left out.
std::string to_srt(const std::vector<Sentence>& sentences);
// WebVTT: the header line, then one cue per sentence with visible text.
std::string to_vtt(const std::vector<Sentence>& sentences);
// A result's data as SubRip (or WebVTT when `vtt`); nothing when it holds no sentences.
std::optional<std::string> subtitles(const std::string& result_data, bool vtt);
// [{"bg":MS,"ed":MS,"text":S},...]
nlohmann::json sentences_json(const std::vector<Sentence>& sentences);
