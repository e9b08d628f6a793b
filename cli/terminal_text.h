#pragma once

#include <string>
#include <string_view>

// What a terminal must never be handed from the service: C0 and C1 controls,
// DEL, the bidirectional embeddings, overrides and isolates (U+202A–202E,
// U+2066–2069) and bytes that are not UTF-8. Each becomes U+FFFD.
enum class TerminalText {
    line,      // one line of ours: line feeds and tabs are replaced too
    transcript // line feeds and tabs stay
};

std::string for_terminal(std::string_view text, TerminalText kind);
