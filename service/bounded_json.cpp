#include "bounded_json.h"

#include "client_limits.h"

nlohmann::json parse_bounded_json(const std::string& text) {
    using nlohmann::json;
    // The parser tells how many containers enclose the one it starts.
    const json::parser_callback_t within_depth = [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= deepest_reply_nesting)
            throw ReplyTooDeep();
        return true;
    };
    return json::parse(text, within_depth);
}
