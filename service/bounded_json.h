#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Parses JSON text that nests no deeper than `deepest_reply_nesting`. Throws
// nlohmann::json::parse_error for text that is not JSON and ReplyTooDeep for
// text nested deeper, so that nothing deeper is ever built, copied or dumped.
nlohmann::json parse_bounded_json(const std::string& text);

struct ReplyTooDeep : std::runtime_error {
    ReplyTooDeep() : std::runtime_error("reply nested too deep") {}
};

struct ReplyNotJson : std::runtime_error {
    ReplyNotJson() : std::runtime_error("reply is not JSON") {}
};

// The members "ok" and "data" of a reply object, found by one scan that
// builds nothing: a text "data" is only located, escapes and all, so that it
// can be decoded where it stands. The last of a repeated member counts.
struct ReplyHead {
    bool is_object = false;
    std::optional<nlohmann::json> ok; // a container stands as an empty object
    bool has_data = false;
    bool data_is_text = false;
    std::size_t data_at = 0; // the text between its quotes, as written
    std::size_t data_length = 0;
};
// Throws ReplyNotJson for text that is not JSON and ReplyTooDeep past the nesting limit.
ReplyHead parse_reply_head(std::string_view text);

// The data text of a reply whose head says it has one, decoded in the reply's
// own buffer, which becomes it: a large result is never held twice.
std::string take_data_text(std::string reply, const ReplyHead& head);

// A scalar member as written: a number's token, or a text's decoded value.
struct ScalarField {
    enum class Kind { absent, number, text, other };
    Kind kind = Kind::absent;
    std::string value;
};

// The members of one sentence object of a result's data that the formats read.
struct SentenceFields {
    ScalarField bg;
    ScalarField ed;
    ScalarField speaker;
    bool has_text = false;
    std::string onebest;
};

// Reads a result's data, an array of objects each with bg, ed and a text
// onebest, one sentence at a time into `take`, which gives false to stop.
// Gives false when the data has another shape or was stopped; sentences
// taken before that was known are the caller's to drop. Throws as
// parse_reply_head does.
bool read_sentences(std::string_view data, const std::function<bool(SentenceFields&)>& take);
