#include "lone_surrogates.h"

#include "utf16_escape.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

constexpr std::size_t unit_escape_length = 6; // \uXXXX

// The UTF-16 unit of the escape \uXXXX at `at`, if there is one.
std::optional<std::uint32_t> escaped_unit(const std::string& text, std::size_t at) {
    if (at + unit_escape_length > text.size() || text.compare(at, 2, "\\u") != 0)
        return std::nullopt;
    return hex4(text, at + 2);
}

// Copies the escape at `at`, a lone surrogate as U+FFFD, and gives its length.
std::size_t copy_escape(const std::string& text, std::size_t at, Scrubbed& scrubbed) {
    const std::optional<std::uint32_t> unit = escaped_unit(text, at);
    if (!unit) { // one of the two-character escapes, or one the parser refuses
        scrubbed.text.append(text, at, 2);
        return 2;
    }
    if (is_high_surrogate(*unit)) {
        const std::optional<std::uint32_t> next = escaped_unit(text, at + unit_escape_length);
        if (next && is_low_surrogate(*next)) {
            scrubbed.text.append(text, at, 2 * unit_escape_length);
            return 2 * unit_escape_length;
        }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
        scrubbed.text += "\\ufffd";
        scrubbed.had_lone_surrogate = true;
    } else {
        scrubbed.text.append(text, at, unit_escape_length);
    }
    return unit_escape_length;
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
