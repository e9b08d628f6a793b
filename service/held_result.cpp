/*
 * Keeps a result's text once and each sentence as a Span over it. While sentences match the next
 * bytes of text_ at covered_, add only advances covered_. At the first sentence that does not
 * match, it copies the matched prefix into own_texts_ and appends every later sentence there.
 * Speakers are numbered through speaker_ids_, which each finishing path clears once adding ends.
 */
#include "held_result.h"

#include <algorithm>
#include <utility>

HeldResult::HeldResult(std::string text) : text_(std::move(text)) {}

HeldResult::HeldResult(std::string text, const std::vector<Sentence>& sentences)
    : text_(std::move(text)) {
    spans_.reserve(sentences.size());
    for (const SentenceView& sentence : views_of(sentences))
        add(sentence);
    speaker_ids_.clear();
}

HeldResult HeldResult::read(std::string text, std::string_view data, std::size_t most_sentences) {
    HeldResult result(std::move(text));
    const bool whole = read_timed_sentences(data, [&](const SentenceView& sentence) {
        if (result.spans_.size() >= most_sentences)
            return false;
        result.add(sentence);
        return true;
    });
    // A reply of another shape, or one with too many sentences, keeps only the text and drops the
    // sentences already added.
    if (!whole)
        return HeldResult(std::move(result.text_));
    result.spans_.shrink_to_fit();
    result.speaker_ids_.clear();
    return result;
}

void HeldResult::Builder::add_placed(std::int64_t bg_ms, std::int64_t ed_ms, std::int64_t at,
                                     std::int64_t bytes, std::string_view speaker) {
    const std::string_view text = result_.text_;
    // The start is clamped into the text and a negative length becomes zero; substr shortens an
    // overlong length, so at 5 with bytes 100 on an 8-byte text takes 3 bytes.
    const auto from = static_cast<std::size_t>(
        std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(text.size())));
    add({bg_ms, ed_ms,
         text.substr(from, static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0))), speaker});
}

HeldResult HeldResult::Builder::finish() && {
    result_.spans_.shrink_to_fit();
    result_.speaker_ids_.clear();
    return std::move(result_);
}

bool HeldResult::sentences_make_up_text() const {
    return !spans_.empty() && !own_ && covered_ == text_.size();
}

std::vector<SentenceView> HeldResult::sentences() const {
    std::vector<SentenceView> views;
    views.reserve(spans_.size());
    each_sentence([&views](const SentenceView& sentence) { views.push_back(sentence); });
    return views;
}

void HeldResult::each_sentence(const SentenceSink& take) const {
    const std::string_view all = texts();
    for (const Span& span : spans_)
        take({span.bg_ms, span.ed_ms, all.substr(span.at, span.length), speakers_[span.speaker]});
}

void HeldResult::add(const SentenceView& sentence) {
    Span span{sentence.bg_ms, sentence.ed_ms, 0, static_cast<std::uint32_t>(sentence.text.size()),
              speaker_index(sentence.speaker)};
    // compare looks only at what is left of text_, so a sentence longer than the remainder never
    // matches.
    if (!own_ && text_.compare(covered_, sentence.text.size(), sentence.text) == 0) {
        span.at = covered_;
        covered_ += sentence.text.size();
    } else {
        if (!own_) {
            // The stretches so far start the text, so they keep their places.
            own_texts_.assign(text_, 0, covered_);
            own_ = true;
        }
        span.at = own_texts_.size();
        own_texts_.append(sentence.text);
    }
    spans_.push_back(span);
}

std::uint32_t HeldResult::speaker_index(std::string_view speaker) {
    // Index 0 is the empty name placed in speakers_ from the start, so sentences without a speaker
    // share it without a map entry.
    if (speaker.empty())
        return 0;
    const auto known = speaker_ids_.find(speaker);
    if (known != speaker_ids_.end())
        return known->second;
    const auto index = static_cast<std::uint32_t>(speakers_.size());
    speakers_.emplace_back(speaker);
    speaker_ids_.emplace(speaker, index);
    return index;
}
