/*
 * Finds the charset named in a Content-Type value and converts a body to UTF-8 with iconv; a body
 * with no charset or a UTF-8 one comes back unchanged.
 */
#include "charset.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim_quotes_and_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\"'");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\"'");
    // Strips blanks and quotes at both ends, so ` "iso-8859-1" ` becomes iso-8859-1.
    return text.substr(first, last - first + 1);
}

class Converter {
  public:
    explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {
        // iconv_open's way of saying it failed.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("reply declares an unknown charset: " + from);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { iconv_close(cd_); }

    std::string convert(const std::string& input) {
        // Starts at four bytes per input byte plus 16 and doubles on E2BIG.
        std::string output(input.size() * 4 + 16, '\0');
        char* in = const_cast<char*>(input.data());
        std::size_t in_left = input.size();
        char* out = output.data();
        std::size_t out_left = output.size();
        while (in_left > 0) {
            // iconv advances in and out and lowers both counts; once all input is converted,
            // in_left is 0 and the loop ends.
            if (iconv(cd_, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1))
                continue;
            // Any error but a full buffer, such as an invalid or truncated sequence, is refused.
            if (errno != E2BIG)
                throw std::runtime_error("reply is not valid in its declared charset");
            // The resize may move the buffer, so out is set again from the bytes already written.
            const std::size_t used = output.size() - out_left;
            output.resize(output.size() * 2);
            out = output.data() + used;
            out_left = output.size() - used;
        }
        output.resize(output.size() - out_left);
        return output;
    }

  private:
    iconv_t cd_;
};

bool is_utf8_name(const std::string& charset) {
    return charset == "utf-8" || charset == "utf8";
}

} // namespace

std::string declared_charset(const std::string& content_type) {
    const std::string lowered = lower(content_type);
    // Matches anywhere in the lowered text; 8 is the length of "charset=". "text/plain;
    // charset=GBK; x=1" gives gbk.
    const auto at = lowered.find("charset=");
    if (at == std::string::npos)
        return {};
    const auto end = lowered.find(';', at);
    // With no later ';', npos as the length takes the rest of the text.
    return trim_quotes_and_blanks(
        lowered.substr(at + 8, end == std::string::npos ? end : end - at - 8));
}

// Taken by value: a UTF-8 body, the usual case, moves through without a copy.
std::string decode_to_utf8(std::string body, const std::string& content_type) {
    const std::string charset = declared_charset(content_type);
    // Only the spellings utf-8 and utf8 pass straight through; other names go to iconv.
    if (charset.empty() || is_utf8_name(charset))
        return body;
    return Converter(charset).convert(body);
}
