#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The transcript from a result reply's data text: drop its first and last
// character (the array's brackets), then join, left to right, every
// non-overlapping match of "onebest":"(.*?)"," — the shortest run without a
// line feed up to the next quote-comma-quote. JSON escapes in each piece are
// decoded; an invalid escape is kept as it stands. Linear in the text.
std::string extract_transcript(std::string_view data);

// The same transcript, or nothing as soon as it would pass `largest_text`
// bytes or `most_pieces` pieces: an oversized one is never built whole.
std::optional<std::string>
extract_transcript_within(std::string_view data, std::size_t largest_text, std::size_t most_pieces);

// Decodes the JSON string escapes of a piece; invalid ones stay as written.
std::string decode_json_escapes(std::string_view piece);
