/*
 * Cuts timed sentences into subtitle cues that fit a number of lines of a width in characters and
 * a longest cue time. Each sentence is flattened by one_line and decoded into Units.
 * SentenceCutter tries laid_out on it, with the speaker prefix ahead. When the sentence does not
 * fit, or is both too long in time and wider than a line, it is cut near its middle, its time is
 * shared by character count, and each half is handled the same way. subtitle_cues then keeps cues
 * from overlapping and stretches short ones into free room.
 */
#include "subtitle_cues.h"

#include "utf8.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

namespace {

// One character of a text and where its bytes are; a byte that is no
// character stays one of its own, so nothing is lost.
struct Unit {
    std::uint32_t code;
    // This points into the decoded text, which must outlive the units, since text_of copies the
    // bytes back from here.
    const char* at;
    std::uint32_t bytes;
};

// Assumes the `length` bytes at `at` form a valid sequence. The lead byte keeps its low bits under
// 0x7F >> length, and each following byte adds six: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
std::uint32_t code_of(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 1)
        return byte(0);
    std::uint32_t code = byte(0) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (byte(i) & 0x3F);
    return code;
}

void append_units(std::vector<Unit>& units, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_utf8_length(text, at);
        // An invalid byte counts as one unit coded U+FFFD, so it is measured as a character yet
        // written back as it was.
        const std::size_t taken = length == 0 ? 1 : length;
        units.push_back({length == 0 ? 0xFFFDU : code_of(text, at, length), text.data() + at,
                         static_cast<std::uint32_t>(taken)});
        at += taken;
    }
}

bool is_blank(std::uint32_t code) {
    return code == ' ' || code == '\t' || code == 0x3000 || code == 0xA0;
}

// Latin, Greek and Cyrillic letters and digits, and what sits inside their words.
bool is_latin(std::uint32_t code) {
    return code < 0x2E80 && !is_blank(code);
}

bool is_chinese(std::uint32_t code) {
    return (code >= 0x3400 && code <= 0x9FFF) || (code >= 0xF900 && code <= 0xFAFF) ||
           (code >= 0x3040 && code <= 0x30FF) || (code >= 0xAC00 && code <= 0xD7AF) ||
           code >= 0x20000;
}

bool is_letter(std::uint32_t code) {
    return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
           (code >= 0xC0 && code <= 0x24F && code != 0xD7 && code != 0xF7) ||
           (code >= 0x370 && code <= 0x52F);
}

// Marks that end a clause, after which a line may end.
bool is_wide_stop(std::uint32_t code) {
    switch (code) {
    case 0x3001:
    case 0x3002:
    case 0xFF0C:
    case 0xFF1B:
    case 0xFF1A:
    case 0xFF01:
    case 0xFF1F:
    case 0xFF09:
    case 0x300D:
    case 0x300F:
    case 0x201D:
    case 0x2019:
    case 0x2026:
    case 0x3011:
        return true;
    default:
        return false;
    }
}

bool is_stop(std::uint32_t code) {
    return is_wide_stop(code) || code == ',' || code == '.' || code == ';' || code == ':' ||
           code == '!' || code == '?' || code == ')';
}

// What a cut between units i - 1 and i may be.
enum class Cut { none, weak, good };

// A blank on either side makes a good cut, and no cut goes before a mark. After a mark a cut is
// good when the mark is wide or the next unit is not Latin. A cut next to any other non-Latin unit
// is weak, and two Latin units never part: "3.5" has no cut, as '.' is narrow and '5' Latin.
Cut cut_before(const std::vector<Unit>& units, std::size_t i) {
    const std::uint32_t left = units[i - 1].code;
    const std::uint32_t right = units[i].code;
    if (is_blank(left) || is_blank(right))
        return Cut::good;
    if (is_stop(right))
        return Cut::none; // no line opens with a mark
    if (is_stop(left) && (is_wide_stop(left) || !is_latin(right)))
        return Cut::good;
    if (!is_latin(left) || !is_latin(right))
        return Cut::weak;
    return Cut::none;
}

struct Span {
    std::size_t from;
    std::size_t to;
    std::size_t size() const { return to - from; }
};

Span trimmed(const std::vector<Unit>& units, Span span) {
    while (span.from < span.to && is_blank(units[span.from].code))
        ++span.from;
    while (span.to > span.from && is_blank(units[span.to - 1].code))
        --span.to;
    return span;
}

// The cut inside `span` nearest `target` that `fits` allows, good cuts first;
// weak ones only where no good one is within `near` of the target.
std::optional<std::size_t> nearest_cut(const std::vector<Unit>& units, Span span,
                                       std::size_t target, std::size_t near,
                                       const std::function<bool(std::size_t)>& fits) {
    std::optional<std::size_t> good;
    std::optional<std::size_t> weak;
    const auto distance = [target](std::size_t at) {
        return at > target ? at - target : target - at;
    };
    // Candidates lie strictly inside the span, so neither part is empty; at equal distance the
    // earlier one is kept.
    for (std::size_t i = span.from + 1; i < span.to; ++i) {
        const Cut cut = cut_before(units, i);
        if (cut == Cut::none || !fits(i))
            continue;
        std::optional<std::size_t>& best = cut == Cut::good ? good : weak;
        if (!best || distance(i) < distance(*best))
            best = i;
    }
    // Example: with target 10, near 8, a good cut at 20 and a weak one at 11, the good one is 10
    // away, beyond near, so the weak one wins.
    if (good && (!weak || distance(*good) <= near))
        return good;
    return weak ? weak : good;
}

std::string text_of(const std::vector<Unit>& units, Span span) {
    std::string text;
    for (std::size_t i = span.from; i < span.to; ++i)
        text.append(units[i].at, units[i].bytes);
    return text;
}

// The span as at most `lines` lines of `width`, as even as its cuts allow.
std::optional<std::vector<Span>> laid_out(const std::vector<Unit>& units, Span span,
                                          std::size_t width, std::size_t lines) {
    span = trimmed(units, span);
    if (span.size() <= width)
        return std::vector<Span>{span};
    // One line left means no cut to make. The quick reject allows each line one blank beyond its
    // width.
    if (lines <= 1 || span.size() > width * lines + lines)
        return std::nullopt;
    // Even lines: the first takes its share, the rest must go in the lines left.
    const std::size_t share = (span.size() + lines - 1) / lines;
    const auto fits = [&](std::size_t at) {
        return trimmed(units, {span.from, at}).size() <= width &&
               trimmed(units, {at, span.to}).size() <= width * (lines - 1);
    };
    const std::optional<std::size_t> cut =
        nearest_cut(units, span, span.from + share, width / 2, fits);
    if (!cut)
        return std::nullopt;
    // If the rest cannot be laid out in one line fewer, the whole layout fails; no other cut is
    // tried.
    auto rest = laid_out(units, {*cut, span.to}, width, lines - 1);
    if (!rest)
        return std::nullopt;
    rest->insert(rest->begin(), trimmed(units, {span.from, *cut}));
    return rest;
}

struct Piece {
    std::int64_t bg_ms;
    std::int64_t ed_ms;
    std::vector<std::string> lines;
};

class SentenceCutter {
  public:
    SentenceCutter(const SubtitleRules& rules, std::size_t width, std::vector<Unit> prefix,
                   std::vector<Unit> units)
        : rules_(rules), width_(width), prefix_(std::move(prefix)), units_(std::move(units)) {}

    // This runs once per cutter, since it moves the pieces out.
    std::vector<Piece> pieces(std::int64_t bg_ms, std::int64_t ed_ms) {
        cut(trimmed(units_, {0, units_.size()}), bg_ms, ed_ms, true);
        return std::move(pieces_);
    }

  private:
    // The span as one text to be laid out, the sentence's first piece with the prefix.
    std::vector<Unit> with_prefix(Span span, bool first) const {
        std::vector<Unit> text = first ? prefix_ : std::vector<Unit>();
        text.insert(text.end(), units_.begin() + static_cast<std::ptrdiff_t>(span.from),
                    units_.begin() + static_cast<std::ptrdiff_t>(span.to));
        return text;
    }

    void keep(std::int64_t bg_ms, std::int64_t ed_ms,
              const std::optional<std::vector<Span>>& layout, const std::vector<Unit>& text) {
        // Each piece is capped at max_cue_ms from its start. Without a layout, the text is kept as
        // one overlong line.
        Piece piece{bg_ms, std::min(ed_ms, bg_ms + rules_.max_cue_ms), {}};
        if (layout)
            for (const Span& line : *layout)
                piece.lines.push_back(text_of(text, line));
        else
            piece.lines.push_back(text_of(text, trimmed(text, {0, text.size()})));
        pieces_.push_back(std::move(piece));
    }

    void cut(Span span, std::int64_t bg_ms, std::int64_t ed_ms, bool first) {
        const std::vector<Unit> text = with_prefix(span, first);
        const auto layout =
            laid_out(text, {0, text.size()}, width_, static_cast<std::size_t>(rules_.max_lines));
        // The prefix is counted neither here nor in the split. Text no wider than a line is never
        // cut for time; keep only caps its end.
        const bool too_long = ed_ms - bg_ms > rules_.max_cue_ms && span.size() > width_;
        if (layout && !too_long)
            return keep(bg_ms, ed_ms, layout, text);
        const std::size_t middle = span.from + span.size() / 2;
        const std::optional<std::size_t> at =
            nearest_cut(units_, span, middle, span.size() / 4, [](std::size_t) { return true; });
        if (!at)
            return keep(bg_ms, ed_ms, layout, text);
        const Span left = trimmed(units_, {span.from, *at});
        const Span right = trimmed(units_, {*at, span.to});
        // Example: bg 0, ed 9000, 30 units left and 15 right give a split at 6000. Only the left
        // half keeps the prefix.
        const std::int64_t length = std::max<std::int64_t>(0, ed_ms - bg_ms);
        const std::int64_t split =
            bg_ms + length * static_cast<std::int64_t>(left.size()) /
                        static_cast<std::int64_t>(left.size() + right.size());
        cut(left, bg_ms, split, first);
        cut(right, split, std::max(split, ed_ms), false);
    }

    const SubtitleRules& rules_;
    std::size_t width_;
    std::vector<Unit> prefix_;
    std::vector<Unit> units_;
    std::vector<Piece> pieces_;
};

// The rules' line width, else the one of the text's script.
std::size_t line_width(const SubtitleRules& rules, const std::vector<Unit>& units) {
    if (rules.max_line > 0)
        return static_cast<std::size_t>(rules.max_line);
    std::size_t chinese = 0;
    std::size_t latin = 0;
    for (const Unit& unit : units) {
        chinese += is_chinese(unit.code) ? 1 : 0;
        latin += is_letter(unit.code) ? 1 : 0;
    }
    // A tie goes to the Latin width, and the prefix is not among the units counted.
    return static_cast<std::size_t>(chinese > latin ? chinese_line_chars : latin_line_chars);
}

// A max_line of 0 stays 0, meaning the script's width. min_cue_ms is clamped after max_cue_ms so
// that it never exceeds it.
SubtitleRules sane(SubtitleRules rules) {
    rules.max_lines = std::clamp(rules.max_lines, 1, most_cue_lines);
    rules.max_line = std::clamp(rules.max_line, 0, most_line_chars);
    rules.max_cue_ms = std::clamp<std::int64_t>(rules.max_cue_ms, 1, longest_cue_ms);
    rules.min_cue_ms = std::clamp<std::int64_t>(rules.min_cue_ms, 0, rules.max_cue_ms);
    return rules;
}

} // namespace

std::vector<SubtitleCue> subtitle_cues(const std::vector<SentenceView>& sentences,
                                       const SubtitleRules& asked,
                                       const std::function<std::string(std::string_view)>& prefix) {
    const SubtitleRules rules = sane(asked);
    std::vector<SubtitleCue> cues;
    // Each speaker's prefix is made once, and the keys view the sentences' own speaker texts.
    std::map<std::string_view, std::string> prefixes;
    for (const SentenceView& sentence : sentences) {
        const std::string line = one_line(sentence.text);
        if (line.empty())
            continue;
        auto known = prefixes.find(sentence.speaker);
        if (known == prefixes.end())
            known = prefixes.emplace(sentence.speaker, prefix(sentence.speaker)).first;
        std::vector<Unit> units;
        append_units(units, line);
        std::vector<Unit> opening;
        append_units(opening, known->second);
        const std::size_t width = line_width(rules, units);
        SentenceCutter cutter(rules, width, std::move(opening), std::move(units));
        // A sentence starts no earlier than the previous cue and ends no earlier than it starts,
        // so cues stay in order of start.
        const std::int64_t bg_ms =
            cues.empty() ? sentence.bg_ms : std::max(cues.back().bg_ms, sentence.bg_ms);
        for (Piece& piece : cutter.pieces(bg_ms, std::max(bg_ms, sentence.ed_ms))) {
            // A previous cue running into this piece is ended at the piece's start, but never
            // before its own start.
            if (!cues.empty() && cues.back().ed_ms > piece.bg_ms)
                cues.back().ed_ms = std::max(cues.back().bg_ms, piece.bg_ms);
            cues.push_back({piece.bg_ms, piece.ed_ms, std::move(piece.lines), sentence.speaker});
        }
    }
    // A cue too short to read takes what room there is after it, then before it.
    for (std::size_t i = 0; i < cues.size(); ++i) {
        SubtitleCue& cue = cues[i];
        if (cue.ed_ms - cue.bg_ms >= rules.min_cue_ms)
            continue;
        const std::int64_t wanted = cue.bg_ms + rules.min_cue_ms;
        // The end grows toward min_cue_ms but not past the next cue's start, and it is never
        // shortened; the last cue gets the full minimum.
        cue.ed_ms =
            i + 1 < cues.size() ? std::max(cue.ed_ms, std::min(wanted, cues[i + 1].bg_ms)) : wanted;
        if (cue.ed_ms - cue.bg_ms < rules.min_cue_ms) {
            const std::int64_t earliest = i > 0 ? cues[i - 1].ed_ms : 0;
            // Example: with min 500, a cue at 1000-1200, the next cue at 1400 and the previous one
            // ending at 900, the end goes to 1400. That is still 100 short, so the start moves
            // back to 900.
            cue.bg_ms = std::max(earliest, std::min(cue.bg_ms, cue.ed_ms - rules.min_cue_ms));
        }
    }
    return cues;
}
