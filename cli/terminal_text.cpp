/*
 * Replaces with U+FFFD everything the header's rules forbid. character_length decodes one
 * well-formed UTF-8 character, and unsafe judges its code point for the given kind.
 */
#include "terminal_text.h"

#include <cstdint>

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 character at `at`, or 0.
std::size_t character_length(std::string_view text, std::size_t at, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80)
        length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // A sequence cut short by the end of the text counts as malformed.
    if (length == 0 || at + length > text.size())
        return 0;
    // 0x7F >> length keeps the lead byte's payload bits: five for a two-byte lead, four for three,
    // three for four.
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // This rejects overlong forms, values past 0x10FFFF and surrogates. E0 80 80 decodes to 0,
    // which is below 0x800, so it fails.
    if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

bool unsafe(std::uint32_t code, TerminalText kind) {
    if (kind == TerminalText::transcript && (code == '\n' || code == '\t'))
        return false;
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

} // namespace

std::string for_terminal(std::string_view text, TerminalText kind) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t code = 0;
        const std::size_t length = character_length(text, at, code);
        if (length == 0 || unsafe(code, kind))
            out += replacement;
        else
            out.append(text, at, length);
        // A malformed run advances by one byte, so each bad byte becomes its own replacement
        // character.
        at += length == 0 ? 1 : length;
    }
    return out;
}
