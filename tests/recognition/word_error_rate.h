#pragma once

#include <string>
#include <string_view>
#include <vector>

// Lower case words with punctuation dropped, as the recogniser writes them.
std::vector<std::string> normalised_words(std::string_view text);

// Word edits (substitutions, insertions, deletions) needed to turn the
// reference into the hypothesis, over the number of reference words.
double word_error_rate(std::string_view reference, std::string_view hypothesis);
