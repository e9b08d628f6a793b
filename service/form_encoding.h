#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-encodes UTF-8 bytes for a form: ASCII letters, digits, "_", "." and
// "-" stay, a blank becomes "+", every other byte becomes %XX (upper case).
std::string form_escape(std::string_view text);

// name=value pairs joined by "&", in the given order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);
