/*
 * Parses the two HTML form encodings a request body may use, and prepares client text for logs.
 * parse_urlencoded decodes a whole body at once. MultipartReader is a state machine fed piece by
 * piece: feed appends to pending_ and calls step until a step neither shrinks pending_ nor changes
 * state_. Each read_ method consumes a prefix of pending_ and moves state_ on, through preamble,
 * delimiter, part head and part body to epilogue. Text parts go into fields_ under one shared byte
 * cap, file bytes go straight to the sink, and malformed_ tells a bad body apart from a sink that
 * asked to stop.
 */
#include "form_fields.h"

#include <cctype>
#include <cstdio>

namespace ruvasto_service {

namespace {

// A part's own header lines; real clients send well under a hundred bytes.
constexpr std::size_t largest_part_head = 4096;
// All text parts of one body together; the signed fields are far smaller.
constexpr std::size_t largest_text_parts = 8192;
// The number of source bytes quoted_for_log shows before it appends "...".
constexpr std::size_t logged_field_chars = 40;

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    const int lower = std::tolower(static_cast<unsigned char>(digit));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// "+" becomes a space and "%XY" becomes the byte with that hex value, so "a%2Bb+c" gives "a+b c".
// A "%" without two hex digits after it, as in a trailing "%4", makes the whole result nullopt.
std::optional<std::string> form_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string unquoted(std::string_view value) {
    value = trimmed(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// Calls take(name, value) for each "; name=value" parameter after the first item.
template <typename Take> void each_parameter(std::string_view header_value, Take take) {
    std::size_t start = header_value.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = header_value.find(';', start + 1);
        // For the last item, end is npos, so the length wraps to a huge value and substr takes the
        // rest. Items without "=" are skipped; the name is trimmed and the value is left for the
        // caller.
        const std::string_view item = header_value.substr(start + 1, end - start - 1);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos)
            take(trimmed(item.substr(0, equals)), item.substr(equals + 1));
        start = end;
    }
}

// UTF-8 leads 0x80 to 0xC1 and 0xF5 upward give 0. These bytes are continuation bytes, leads of
// overlong two-byte forms, or leads past U+10FFFF.
std::size_t continuation_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return 1;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 2;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 3;
    return 0;
}

} // namespace

// Pairs are split on "&", and empty pairs are skipped. A pair without "=" names a field with an
// empty value. Map emplace keeps the first of a repeated name, so "a=1&&b&a=2" gives a = "1" and b
// = "". A broken escape in any name or value fails the whole body.
std::optional<FormFields> parse_urlencoded(std::string_view body) {
    FormFields fields;
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
        if (pair.empty())
            continue;
        const std::size_t equals = pair.find('=');
        const auto name = form_unescape(pair.substr(0, equals));
        const auto value = form_unescape(
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        if (!name || !value)
            return std::nullopt;
        fields.emplace(*name, *value);
    }
    return fields;
}

std::string multipart_boundary(const std::string& content_type) {
    // Only the media type before the first ";" is compared, ignoring case; std::min turns a
    // missing ";" (npos) into the whole string.
    const std::string_view type =
        trimmed(std::string_view(content_type)
                    .substr(0, std::min(content_type.find(';'), content_type.size())));
    if (!same_letters(type, "multipart/form-data"))
        return {};
    std::string boundary;
    each_parameter(content_type, [&](std::string_view name, std::string_view value) {
        if (same_letters(name, "boundary") && boundary.empty())
            boundary = unquoted(value);
    });
    return boundary;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80)
            continue;
        const std::size_t more = continuation_length(lead);
        // A sequence needs bytes i + 1 to i + more, so i + more must be below the size; "\xE2\x82"
        // at the end of the text fails here.
        if (more == 0 || i + more >= text.size())
            return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
            (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
            return false;
        for (std::size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += more;
    }
    return true;
}

// Each source byte counts once toward logged_field_chars, even when it shows as a four-character
// \xNN escape. The "..." is added only when bytes remain after the cap, so a text of exactly forty
// bytes shows whole.
std::string quoted_for_log(std::string_view text) {
    std::string out = "\"";
    std::size_t shown = 0;
    for (const char c : text) {
        if (shown == logged_field_chars) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
        ++shown;
    }
    return out + "\"";
}

// pending_ starts as CRLF so that a body opening directly with "--boundary", with no preamble,
// still matches the delimiter, which carries its leading CRLF.
MultipartReader::MultipartReader(const std::string& boundary, Sink sink)
    : delimiter_("\r\n--" + boundary), sink_(std::move(sink)), pending_("\r\n") {}

// One piece may complete several stages, such as a delimiter, a part head and a part body. A step
// that changes neither pending_'s size nor state_ means more bytes are needed.
bool MultipartReader::feed(std::string_view piece) {
    pending_.append(piece);
    while (true) {
        const std::size_t before = pending_.size();
        const State was = state_;
        if (!step())
            return false;
        if (pending_.size() == before && state_ == was)
            return true;
    }
}

bool MultipartReader::step() {
    switch (state_) {
    case State::preamble:
        return read_preamble();
    case State::after_delimiter:
        return read_after_delimiter();
    case State::part_head:
        return read_part_head();
    case State::part_body:
        return read_part_body();
    case State::epilogue:
        pending_.clear();
        return true;
    }
    return fail();
}

// Marks the failure as the body's own. A sink refusal returns false without setting malformed_,
// which is how malformed() tells the two apart.
bool MultipartReader::fail() {
    malformed_ = true;
    return false;
}

bool MultipartReader::read_preamble() {
    const std::size_t found = pending_.find(delimiter_);
    if (found == std::string::npos) {
        if (pending_.size() > largest_part_head)
            return fail();
        return true;
    }
    pending_.erase(0, found + delimiter_.size());
    state_ = State::after_delimiter;
    return true;
}

bool MultipartReader::read_after_delimiter() {
    if (pending_.size() < 2)
        return true;
    // "--" right after the boundary marks the closing delimiter; whatever follows is epilogue and
    // is dropped.
    if (pending_.compare(0, 2, "--") == 0) {
        state_ = State::epilogue;
        pending_.clear();
        return true;
    }
    // Transport padding may stand between the boundary and its line end.
    const std::size_t line_end = pending_.find("\r\n");
    if (line_end == std::string::npos)
        return pending_.size() <= largest_part_head || fail();
    if (!trimmed(std::string_view(pending_).substr(0, line_end)).empty())
        return fail();
    pending_.erase(0, line_end + 2);
    state_ = State::part_head;
    return true;
}

bool MultipartReader::read_part_head() {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return pending_.size() <= largest_part_head || fail();
    if (head_end > largest_part_head)
        return fail();
    part_ = PartHead{};
    bool form_data = false;
    // The view includes the last header's CRLF, so every line ends with one and remove_prefix(end
    // + 2) never runs past the view.
    std::string_view lines = std::string_view(pending_).substr(0, head_end + 2);
    while (!lines.empty()) {
        const std::size_t end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !same_letters(trimmed(line.substr(0, colon)), "Content-Disposition"))
            continue;
        const std::string_view value = line.substr(colon + 1);
        // Only Content-Disposition lines are read. If there are several, the last decides
        // form_data, and any name it carries replaces an earlier one. A filename parameter, even
        // an empty one, makes the part a file.
        form_data = same_letters(trimmed(value.substr(0, value.find(';'))), "form-data");
        each_parameter(value, [&](std::string_view name, std::string_view text) {
            if (same_letters(name, "name"))
                part_.name = unquoted(text);
            else if (same_letters(name, "filename"))
                part_.is_file = true;
        });
    }
    pending_.erase(0, head_end + 4);
    if (!form_data || part_.name.empty())
        return fail();
    if (!sink_.part_begins(part_))
        return false;
    text_field_ = nullptr;
    if (!part_.is_file) {
        // A std::map keeps element addresses stable across later inserts, so text_field_ stays
        // valid. A repeated name leaves text_field_ null, and that part's bytes are counted but
        // dropped.
        const auto [field, is_new] = fields_.emplace(part_.name, std::string());
        text_field_ = is_new ? &field->second : nullptr;
    }
    state_ = State::part_body;
    return true;
}

bool MultipartReader::read_part_body() {
    const std::size_t found = pending_.find(delimiter_);
    if (found == std::string::npos) {
        // Keep what could be the start of a delimiter split across pieces.
        if (pending_.size() < delimiter_.size())
            return true;
        // The last delimiter_.size() - 1 bytes are held back, since they could begin a delimiter
        // split across pieces. With a 10-byte delimiter and 25 bytes pending, safe is 16: bytes 0
        // to 15 go out and 9 stay. Nine bytes are too few to hold the whole delimiter, so no
        // delimiter byte is ever delivered as body.
        const std::size_t safe = pending_.size() - delimiter_.size() + 1;
        if (!deliver(std::string_view(pending_).substr(0, safe)))
            return false;
        pending_.erase(0, safe);
        return true;
    }
    if (!deliver(std::string_view(pending_).substr(0, found)))
        return false;
    pending_.erase(0, found + delimiter_.size());
    state_ = State::after_delimiter;
    return true;
}

// text_bytes_ is never reset, so the 8192-byte cap covers all text parts of a body together,
// dropped duplicates included.
bool MultipartReader::deliver(std::string_view bytes) {
    if (part_.is_file)
        return bytes.empty() || sink_.file_bytes(bytes);
    text_bytes_ += bytes.size();
    if (text_bytes_ > largest_text_parts)
        return fail();
    if (text_field_ != nullptr)
        text_field_->append(bytes);
    return true;
}

} // namespace ruvasto_service
