#pragma once

#include "cli_options.h"

#include <optional>
#include <string>

// What a completed job leaves for the output.
struct FileResult {
    std::string file; // as given on the command line
    std::string task_id;
    std::string transcript;  // as the desktop program shows it
    std::string result_data; // the result reply's raw data text
};

// The output text of one file, ending in a line end; nothing when the format
// needs timed sentences and the result has none.
// Taken whole, so that a large transcript moves into its output without a copy.
std::optional<std::string> render_result(FileResult result, OutputFormat format);

// Why render_result gave nothing.
inline constexpr const char* no_sentences_words = "the result has no timed sentences for subtitles";
