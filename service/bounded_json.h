#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Parses JSON text that nests no deeper than `deepest_reply_nesting`. Throws
// nlohmann::json::parse_error for text that is not JSON and ReplyTooDeep for
// text nested deeper, so that nothing deeper is ever built, copied or dumped.
nlohmann::json parse_bounded_json(const std::string& text);

struct ReplyTooDeep : std::runtime_error {
    ReplyTooDeep() : std::runtime_error("reply nested too deep") {}
};

// The members "ok" and "data" of a reply object, read without building the
// rest of it; a text "data" is moved out of the parser, never copied. Throws
// as parse_bounded_json does.
struct ReplyHead {
    bool is_object = false;
    std::optional<nlohmann::json> ok; // a container stands as an empty object
    std::optional<std::string> data;  // when it is a text
    bool has_data = false;
};
ReplyHead parse_reply_head(const std::string& text);

// One timed sentence of a result: start and end as the service wrote them
// (numbers or texts), its text and the speaker as written, when it names one.
// Its moves are noexcept; the check sees into json's move, which calls a helper not marked so.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct RawSentence {
    nlohmann::json bg;
    nlohmann::json ed;
    std::string onebest;
    nlohmann::json speaker;
};
// A result's data as an array of objects each with bg, ed and a text onebest,
// read without building the rest; nothing when it has another shape. Throws
// as parse_bounded_json does.
std::optional<std::vector<RawSentence>> parse_raw_sentences(const std::string& text);
