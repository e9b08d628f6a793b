#pragma once

#include <nlohmann/json.hpp>
#include <string>

// A value as a JavaScript literal for a page statement: JSON with everything
// outside ASCII escaped stays plain whatever the text holds.
inline std::string js_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
