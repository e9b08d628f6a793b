#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Parses JSON text that nests no deeper than `deepest_reply_nesting`. Throws
// nlohmann::json::parse_error for text that is not JSON and ReplyTooDeep for
// text nested deeper, so that nothing deeper is ever built, copied or dumped.
nlohmann::json parse_bounded_json(const std::string& text);

struct ReplyTooDeep : std::runtime_error {
    ReplyTooDeep() : std::runtime_error("reply nested too deep") {}
};
