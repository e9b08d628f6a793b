/*
 * Two steps decide navigation. split_address cuts an address into a lower-cased scheme, an
 * optional authority, a path and a query flag, and drops any fragment; is_page_address and
 * refusal_line both go through it. page_file_url writes the page's own address with every
 * non-plain byte percent-encoded, and is_page_address compares any other address to it by decoded
 * path. printable_host shrinks an authority to what a console line may show.
 */
#include "navigation_rule.h"

#include <cctype>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view refusal_label = "refused navigation: ";
constexpr std::string_view page_scheme = "file";

// An address cut where the generic URL syntax cuts it.
struct AddressParts {
    std::string scheme; // lower case
    std::optional<std::string_view> authority;
    std::string_view path;
    bool has_query = false;
};

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::optional<AddressParts> split_address(std::string_view address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(address.front())))
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_scheme_char(address[i]))
            return std::nullopt;
    }
    AddressParts parts;
    parts.scheme = lower(address.substr(0, colon));
    std::string_view rest = address.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?");
        parts.authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const std::size_t query = rest.find('?');
    parts.has_query = query != std::string_view::npos;
    parts.path = rest.substr(0, query);
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present: "%4" at the end stays as it is. "%2F" decodes to "/" and
        // then matches a literal slash.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            result += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

bool is_plain_url_char(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// The host as a console may show it: no credentials, no port, and nothing
// that could break the line.
std::string printable_host(std::string_view authority) {
    // Only the text after the last "@" is kept. For "u@[::1]:80" the bracket rule keeps "[::1]",
    // and for "host:80" it keeps "host".
    const std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    const bool bracketed = !host.empty() && host.front() == '[';
    const std::size_t port = bracketed ? host.find(']') : host.find(':');
    if (port != std::string_view::npos)
        host = host.substr(0, bracketed ? port + 1 : port);
    std::string shown;
    // After lower-casing, every character outside this set is dropped, so spaces and line breaks
    // never reach the console.
    for (const char c : lower(host)) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' ||
            c == ':' || c == '%')
            shown += c;
    }
    return shown;
}

} // namespace

std::string page_file_url(const std::filesystem::path& page) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Each byte that is not plain becomes "%" and two upper-case hex digits, so a space becomes
    // "%20" and byte 0xE4 becomes "%E4".
    for (const char c : page.generic_u8string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_plain_url_char(byte)) {
            url += c;
        } else {
            url += '%';
            url += hex_digits[byte >> 4];
            url += hex_digits[byte & 0xF];
        }
    }
    return url;
}

bool is_page_address(const std::string& page_url, const std::string& address) {
    const std::optional<AddressParts> page = split_address(page_url);
    const std::optional<AddressParts> target = split_address(address);
    if (!page || !target)
        return false;
    // Both addresses must use the file scheme with equal authorities, both absent or the same
    // text, and neither may have a query. "%41" and "A" then match.
    return target->scheme == page_scheme && page->scheme == page_scheme &&
           target->authority == page->authority && !target->has_query && !page->has_query &&
           percent_decoded(target->path) == percent_decoded(page->path);
}

std::string refusal_line(const std::string& address) {
    std::string line(refusal_label);
    const std::optional<AddressParts> parts = split_address(address);
    // When the address cannot be split, the line is the bare label with no scheme.
    if (!parts)
        return line;
    line += parts->scheme;
    line += ':';
    if (parts->authority)
        line += "//" + printable_host(*parts->authority);
    return line;
}
