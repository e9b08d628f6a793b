#pragma once

#include "result_formats.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One cue as it shows: when, its lines (each at most the rules' characters
// unless one word is longer) and who speaks it.
struct SubtitleCue {
    std::int64_t bg_ms = 0;
    std::int64_t ed_ms = 0;
    std::vector<std::string> lines;
    std::string_view speaker;
};

// The sentences with visible text as cues that keep `rules`: a sentence too
// long for one cue is cut at the punctuation or blank nearest its middle
// (Chinese also between characters, a Latin word never), its time shared by
// characters. Cues keep the sentences' order and words and never overlap.
// `prefix` gives what opens the first line of a speaker's sentence ("" for
// none); it counts towards that line, and the sentence's further cues go without.
std::vector<SubtitleCue> subtitle_cues(const std::vector<SentenceView>& sentences,
                                       const SubtitleRules& rules,
                                       const std::function<std::string(std::string_view)>& prefix);
