/*
 * Turns text and name=value pairs into a form body: form_escape maps each byte on its own, and
 * form_urlencode escapes each name and value and joins them with "=" and "&" in the given order.
 */
#include "form_encoding.h"

namespace {

bool stays_as_is(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

} // namespace

std::string form_escape(std::string_view text) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (stays_as_is(c)) {
            escaped.push_back(ch);
        } else if (c == ' ') {
            escaped.push_back('+');
        } else {
            escaped.push_back('%');
            // The high four bits pick the first digit and the low four the second, so a slash
            // (0x2F) becomes "%2F".
            escaped.push_back(hex_digits[c >> 4]);
            escaped.push_back(hex_digits[c & 0x0f]);
        }
    }
    return escaped;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        // The "&" goes only between pairs, so an empty list gives an empty body.
        if (!body.empty())
            body.push_back('&');
        body += form_escape(name);
        body.push_back('=');
        body += form_escape(value);
    }
    return body;
}
