#pragma once

#include "recognition/engine.h"

#include <string>
#include <vector>

namespace ruvasto_service {

inline constexpr const char* default_fixed_text =
    "This transcript comes from the fixed engine. It does not listen to the audio.";

// The text cut into sentences after each run of ".", "!", "?", "。", "！" or "？",
// blanks around each trimmed, empty pieces dropped.
std::vector<std::string> split_sentences(const std::string& text);

// A deterministic engine for tests: every non-empty file gives the same
// sentences, with made-up times; an empty file gives none.
Engine make_fixed_engine(const std::string& text);

} // namespace ruvasto_service
