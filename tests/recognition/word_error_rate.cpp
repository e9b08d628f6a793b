/*
 * Scores recogniser output against a reference text. Both texts are first turned into lists of
 * lower case words. Then a word-level edit distance, computed one row at a time, is divided by the
 * number of reference words.
 */
#include "word_error_rate.h"

#include <algorithm>
#include <cctype>

std::vector<std::string> normalised_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Apostrophes stay inside words, so "Don't" becomes "don't". Every other non-alphanumeric
        // byte ends a word: "Go, forward!" gives "go" and "forward".
        if (std::isalnum(byte) || c == '\'') {
            word += char(std::tolower(byte));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

double word_error_rate(std::string_view reference, std::string_view hypothesis) {
    std::vector<std::string> ref = normalised_words(reference);
    std::vector<std::string> hyp = normalised_words(hypothesis);
    // An empty reference would mean dividing by zero. Instead, the rate is 0 when both texts are
    // empty and 1 when only the hypothesis has words.
    if (ref.empty())
        return hyp.empty() ? 0.0 : 1.0;
    // One row of the edit-distance table at a time keeps long transcripts cheap.
    std::vector<std::size_t> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        // `diagonal` keeps the previous row's value at j-1 before row[j-1] is overwritten in this
        // pass.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            std::size_t above = row[j];
            std::size_t substitution = diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
            // The row entry is the cheapest of three moves: substitute (free if the words match),
            // delete a reference word (above + 1), or insert a hypothesis word (left + 1).
            row[j] = std::min({substitution, above + 1, row[j - 1] + 1});
            diagonal = above;
        }
    }
    // The rate can pass 1. Reference "a" against hypothesis "a b c" ends with row [1, 0, 1, 2],
    // giving 2 / 1 = 2.0.
    return double(row[hyp.size()]) / double(ref.size());
}
