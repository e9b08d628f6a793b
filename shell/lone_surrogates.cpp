#include "lone_surrogates.h"

#include <cstddef>
#include <optional>

namespace {

constexpr std::size_t unit_escape_length = 6; // \uXXXX

// The UTF-16 unit of the escape \uXXXX at `at`, if there is one.
std::optional<unsigned> escaped_unit(const std::string& text, std::size_t at) {
    if (at + unit_escape_length > text.size() || text.compare(at, 2, "\\u") != 0)
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + unit_escape_length; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Copies the escape at `at`, a lone surrogate as U+FFFD, and gives its length.
std::size_t copy_escape(const std::string& text, std::size_t at, Scrubbed& scrubbed) {
    const std::optional<unsigned> unit = escaped_unit(text, at);
    std::size_t length = unit ? unit_escape_length : 2;
    if (unit && is_high_surrogate(*unit)) {
        const std::optional<unsigned> next = escaped_unit(text, at + unit_escape_length);
        if (next && is_low_surrogate(*next))
            length += unit_escape_length;
    }
    const bool lone = unit && length == unit_escape_length &&
                      (is_high_surrogate(*unit) || is_low_surrogate(*unit));
    if (lone)
        scrubbed.text += "\\ufffd";
    else
        scrubbed.text.append(text, at, length);
    scrubbed.had_lone_surrogate = scrubbed.had_lone_surrogate || lone;
    return length;
}

} // namespace

// Backslashes stand only in strings, each starting an escape, so walking
// escape by escape finds every one.
Scrubbed without_lone_surrogates(const std::string& text) {
    Scrubbed scrubbed;
    scrubbed.text.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\')
            i += copy_escape(text, i, scrubbed);
        else
            scrubbed.text += text[i++];
    }
    return scrubbed;
}
