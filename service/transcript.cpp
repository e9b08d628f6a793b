#include "transcript.h"

#include "utf16_escape.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

// The piece's own text begins right after this marker, so its length is added to a match's start.
constexpr std::string_view piece_start = "\"onebest\":\"";
constexpr std::string_view piece_end = "\",\"";

// Finds the next occurrence at or after a position that never moves back,
// remembering the last answer so that repeated searches stay linear.
class ForwardFinder {
  public:
    ForwardFinder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

    // A cached answer is reused while it still lies at or after `from`. A cached npos is never
    // below `from`, so a needle that is absent is searched for only once. Example: with the needle
    // at 40, calls from 10, 20 and 30 share one find, and a call from 41 searches again from 41.
    std::size_t at_or_after(std::size_t from) {
        if (!searched_ || found_ < from) {
            found_ = text_.find(needle_, from);
            searched_ = true;
        }
        return found_;
    }

  private:
    std::string_view text_;
    std::string_view needle_;
    bool searched_ = false;
    std::size_t found_ = 0;
};

// Picks 1 to 4 bytes by the code point's range. For example, U+00E9 gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Decodes "\uXXXX" (and a following low surrogate) at `at`; gives the length consumed, 0 if
// invalid.
std::size_t decode_unicode_escape(std::string_view piece, std::size_t at, std::string& out) {
    // The four hex digits follow the backslash and the u. A low surrogate standing alone is
    // invalid.
    const auto code = hex4(piece, at + 2);
    if (!code || is_low_surrogate(*code))
        return 0;
    if (!is_high_surrogate(*code)) {
        append_utf8(out, *code);
        return 6;
    }
    if (piece.substr(at + 6, 2) != "\\u")
        return 0;
    const auto low = hex4(piece, at + 8);
    if (!low || !is_low_surrogate(*low))
        return 0;
    append_utf8(out, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
    return 12;
}

std::optional<char> simple_escape(char c) {
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '/':
        return '/';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return std::nullopt;
    }
}

} // namespace

std::string decode_json_escapes(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t i = 0;
    while (i < piece.size()) {
        // A backslash that is the last byte has nothing to escape, so it is copied as it is.
        if (piece[i] != '\\' || i + 1 >= piece.size()) {
            out.push_back(piece[i++]);
            continue;
        }
        if (const auto plain = simple_escape(piece[i + 1])) {
            out.push_back(*plain);
            i += 2;
            continue;
        }
        const std::size_t used = piece[i + 1] == 'u' ? decode_unicode_escape(piece, i, out) : 0;
        // After an unknown or invalid escape, only the backslash is copied and the scan resumes at
        // the next byte, so "\x" stays "\x".
        if (used == 0)
            out.push_back(piece[i++]);
        else
            i += used;
    }
    return out;
}

std::optional<std::string> extract_transcript_within(std::string_view data,
                                                     std::size_t largest_text,
                                                     std::size_t most_pieces) {
    // Text shorter than two characters leaves nothing to scan, so the result is an empty
    // transcript.
    const std::string_view inner =
        data.size() >= 2 ? data.substr(1, data.size() - 2) : std::string_view{};
    ForwardFinder ends(inner, piece_end);
    ForwardFinder line_feeds(inner, "\n");
    std::string transcript;
    // Room once for the most it can hold: grown by doubling, a large one
    // would for a moment take half as much again. Untouched room costs no memory.
    transcript.reserve(std::min(
        inner.size(), largest_text == std::string::npos ? inner.size() : largest_text + 1));
    std::size_t pieces = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t start = inner.find(piece_start, from);
        if (start == std::string_view::npos)
            break;
        const std::size_t piece = start + piece_start.size();
        // Positions passed to both finders only grow, because each new search starts at or after
        // the last start. This keeps their cached answers valid.
        const std::size_t end = ends.at_or_after(piece);
        if (end == std::string_view::npos)
            break;
        if (line_feeds.at_or_after(piece) < end) {
            // No match can start here; the pattern may still match one place on.
            from = start + 1;
            continue;
        }
        transcript += decode_json_escapes(inner.substr(piece, end - piece));
        // The limits are checked after a piece is appended, so the built text exceeds largest_text
        // by at most one piece before nothing is returned.
        if (transcript.size() > largest_text || ++pieces > most_pieces)
            return std::nullopt;
        from = end + piece_end.size();
    }
    return transcript;
}

std::string extract_transcript(std::string_view data) {
    // With both limits at npos, neither comparison can ever be true, so the optional always holds
    // a value.
    return *extract_transcript_within(data, std::string::npos, std::string::npos);
}
