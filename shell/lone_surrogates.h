#pragma once

#include <string>

// JSON text with each lone surrogate escape made \ufffd, and whether there was one.
struct Scrubbed {
    std::string text;
    bool had_lone_surrogate = false;
};

// JSON.stringify writes a lone surrogate as an escape such as \ud800, which the
// JSON parser refuses outright; this takes them out of `text`, whose other
// escapes, pairs and bytes stay as they are.
Scrubbed without_lone_surrogates(const std::string& text);
