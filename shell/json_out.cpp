#include "json_out.h"

#include "utf8.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The escape a byte needs, if any; controls without a short form take \u00XX.
bool short_escape(char c, std::string_view& escape) {
    switch (c) {
    case '"':
        escape = "\\\"";
        return true;
    case '\\':
        escape = "\\\\";
        return true;
    case '\n':
        escape = "\\n";
        return true;
    case '\r':
        escape = "\\r";
        return true;
    case '\t':
        escape = "\\t";
        return true;
    case '\b':
        escape = "\\b";
        return true;
    case '\f':
        escape = "\\f";
        return true;
    default:
        return false;
    }
}

// U+2028 and U+2029: JSON takes them raw, a literal in an older engine does not.
bool is_line_separator(std::string_view text, std::size_t at) {
    return text.compare(at, 2, "\xE2\x80") == 0 && at + 2 < text.size() &&
           (text[at + 2] == '\xA8' || text[at + 2] == '\xA9');
}

} // namespace

void append_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0; // where the bytes that pass as they are began
    std::size_t at = 0;
    const auto flush = [&] { out.append(text.substr(run, at - run)); };
    while (at < text.size()) {
        const char c = text[at];
        std::string_view escape;
        if (short_escape(c, escape)) {
            flush();
            out.append(escape);
            run = ++at;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            flush();
            char unit[8];
            std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(c));
            out.append(unit);
            run = ++at;
        } else if (is_line_separator(text, at)) {
            flush();
            out.append(text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            run = at += 3;
        } else if (const std::size_t length = valid_utf8_length(text, at)) {
            at += length;
        } else {
            flush();
            out.append(replacement_character);
            run = ++at;
        }
    }
    flush();
}

void JsonOut::make_room(std::size_t bytes) {
    // A little more than the text needs, so that the few bytes that end a
    // statement after a large answer do not move it all again.
    constexpr std::size_t room_after_growth = 64;
    if (out_.size() + bytes > out_.capacity())
        out_.reserve(out_.size() + bytes + room_after_growth);
}

void JsonOut::put(std::string_view text) {
    make_room(text.size());
    if (into_ == Into::plain)
        out_.append(text);
    else
        append_escaped(out_, text);
}

void JsonOut::string(std::string_view text) {
    make_room(text.size() + 2);
    put("\"");
    if (into_ == Into::plain) {
        append_escaped(out_, text);
    } else {
        // Escaped for JSON, then each piece once more for the literal around it.
        std::string piece;
        constexpr std::size_t piece_bytes = 4096;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = std::min(text.size(), at + piece_bytes);
            // A piece ends between characters, so none is taken for a broken one.
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 &&
                   end - at < piece_bytes + 3)
                ++end;
            piece.clear();
            append_escaped(piece, text.substr(at, end - at));
            append_escaped(out_, piece);
            at = end;
        }
    }
    put("\"");
}

void JsonOut::number(std::int64_t value) {
    out_.append(std::to_string(value));
}
