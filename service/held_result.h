#pragma once

#include "result_formats.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A result as it is kept: its text once, and its sentences as stretches of
// that text, for their texts joined make it up as a result's do. Only
// sentences that say something else keep their texts beside it. Large:
// share one rather than copy it.
class HeldResult {
  public:
    using SentenceSink = std::function<void(const SentenceView&)>;

    HeldResult() = default;
    // A text without sentences: a failure text, or a result that has none.
    explicit HeldResult(std::string text);
    HeldResult(std::string text, const std::vector<Sentence>& sentences);
    // A transcript with the sentences of the data text it came from; data
    // of another shape, or with more than `most_sentences`, gives none.
    static HeldResult read(std::string text, std::string_view data, std::size_t most_sentences);
    class Builder;

    const std::string& text() const { return text_; }
    std::size_t sentence_count() const { return spans_.size(); }
    // True when there are sentences and their texts joined are the text.
    bool sentences_make_up_text() const;
    std::vector<SentenceView> sentences() const;
    // The sentences in order, without a list of them all.
    void each_sentence(const SentenceSink& take) const;

  private:
    friend class Builder;
    struct Span {
        std::int64_t bg_ms;
        std::int64_t ed_ms;
        std::size_t at; // in text_, or in own_texts_ once that is in use
        std::uint32_t length;
        std::uint32_t speaker; // in speakers_; 0 names nobody
    };

    void add(const SentenceView& sentence);
    std::uint32_t speaker_index(std::string_view speaker);
    std::string_view texts() const { return own_ ? own_texts_ : text_; }

    std::string text_;
    bool own_ = false;
    std::string own_texts_;
    std::vector<std::string> speakers_{""};
    std::map<std::string, std::uint32_t, std::less<>> speaker_ids_; // while sentences are added
    std::vector<Span> spans_;
    std::size_t covered_ = 0; // how much of text_ the spans have taken
};

// A result put together one sentence at a time, as its owner reads them: the
// owner hands sentences over and is never called back.
class HeldResult::Builder {
  public:
    explicit Builder(std::string text) : result_(std::move(text)) {}

    void add(const SentenceView& sentence) { result_.add(sentence); }
    // A sentence that is the stretch of the text at `at`, `bytes` long, kept
    // within the text whatever the numbers say.
    void add_placed(std::int64_t bg_ms, std::int64_t ed_ms, std::int64_t at, std::int64_t bytes,
                    std::string_view speaker);
    HeldResult finish() &&;

  private:
    HeldResult result_;
};
