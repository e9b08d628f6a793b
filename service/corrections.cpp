/*
 * Reads a tab-separated list of corrections and applies it to text. parse_corrections checks each
 * line and builds the list that corrected then takes. corrected makes a single left-to-right pass.
 * For each correction it keeps the next place its wrong occurs, so the text is searched again only
 * for corrections already passed.
 */
#include "corrections.h"

#include "utf8.h"

namespace {

// True for empty text; false as soon as valid_utf8_length finds no whole character at a position.
bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_utf8_length(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

} // namespace

Corrections parse_corrections(std::string_view text) {
    Corrections corrections;
    // Counts every line, blank and comment ones too, so an error names the line as an editor shows
    // it.
    std::size_t number = 0;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(from, end - from);
        from = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#')
            continue;
        const auto fail = [number](const std::string& why) {
            throw CorrectionsError("line " + std::to_string(number) + ": " + why);
        };
        const std::size_t tab = line.find('\t');
        // A tab at the start would leave wrong empty; right may be empty, so a correction can
        // delete its wrong.
        if (tab == std::string_view::npos || tab == 0)
            fail("wants wrong<TAB>right");
        const std::string_view wrong = line.substr(0, tab);
        const std::string_view right = line.substr(tab + 1);
        if (right.find('\t') != std::string_view::npos)
            fail("has more than one tab");
        if (!is_utf8(line))
            fail("is not UTF-8");
        if (wrong.size() > longest_correction_bytes || right.size() > longest_correction_bytes)
            fail("is longer than " + std::to_string(longest_correction_bytes) + " bytes a side");
        // Checked before the push, so the list holds at most most_corrections and the next such
        // line fails.
        if (corrections.size() == most_corrections)
            fail("is one more than " + std::to_string(most_corrections) + " corrections");
        corrections.push_back({std::string(wrong), std::string(right)});
    }
    return corrections;
}

std::string corrected(std::string_view text, const Corrections& corrections) {
    if (corrections.empty())
        return std::string(text);
    // Where each wrong next occurs, found again only once passed: a long text is read k times, not
    // more.
    std::vector<std::size_t> next(corrections.size(), 0);
    for (std::size_t i = 0; i < corrections.size(); ++i)
        next[i] =
            corrections[i].wrong.empty() ? std::string_view::npos : text.find(corrections[i].wrong);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t best = corrections.size();
        for (std::size_t i = 0; i < corrections.size(); ++i) {
            // A position before at was consumed or overlapped by the last replacement, so it is
            // searched again from at; npos stays npos.
            if (next[i] != std::string_view::npos && next[i] < at)
                next[i] = text.find(corrections[i].wrong, at);
            if (next[i] == std::string_view::npos)
                continue;
            // The earliest start wins; at a tie the longer wrong wins, and at equal lengths the
            // one listed first. With ab→X and abc→Y on zabcab, both begin at 1 and abc is taken,
            // then ab at 4, giving zYX.
            if (best == corrections.size() || next[i] < next[best] ||
                (next[i] == next[best] &&
                 corrections[i].wrong.size() > corrections[best].wrong.size()))
                best = i;
        }
        if (best == corrections.size())
            break;
        out.append(text.substr(at, next[best] - at));
        out += corrections[best].right;
        at = next[best] + corrections[best].wrong.size();
    }
    if (at < text.size())
        out.append(text.substr(at));
    return out;
}
