#pragma once

#include "cli_options.h"
#include "result_formats.h"

#include <optional>
#include <string>
#include <vector>

// The output texts of one result, one per format of the options in the
// order given, each ending in a line end, with the options' corrections made
// and their subtitle rules kept; nothing when a format needs timed sentences
// and the result has none. Fresh from the service or from the library, a
// result renders alike.
std::optional<std::vector<std::string>> render_outputs(ExportSource source,
                                                       const CliOptions& options);

// Why render_outputs gave nothing.
inline constexpr const char* no_sentences_words = "the result has no timed sentences for subtitles";
