/*
 * Reads JSON replies while bounding how deep they nest. parse_bounded_json builds a tree, refusing
 * deep nesting through the parser callback. Scanner walks the text once as a small state machine
 * over Want values, checking syntax, string bytes and escapes, and tells a reader each container,
 * key and scalar with its depth. HeadReader finds ok and locates data without decoding it;
 * SentenceReader hands each sentence object of a result's data to a callback. Escapes are decoded
 * in place, and take_data_text reuses the reply's own buffer.
 */
#include "bounded_json.h"

#include "client_limits.h"
#include "utf16_escape.h"
#include "utf8.h"

#include <utility>
#include <vector>

nlohmann::json parse_bounded_json(const std::string& text) {
    using nlohmann::json;
    // The parser tells how many containers enclose the one it starts.
    const json::parser_callback_t within_depth = [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        // With a limit of 3, [[[]]] passes and [[[[]]]] throws at the fourth bracket, whose depth
        // is 3.
        if (opens && depth >= deepest_reply_nesting)
            throw ReplyTooDeep();
        return true;
    };
    return json::parse(text, within_depth);
}

namespace {

using nlohmann::json;

// A scalar or a member name as it stands in the text; a text's bounds are
// inside its quotes, escapes undecoded.
struct Token {
    enum class Kind { text, number, literal };
    Kind kind;
    std::size_t at;
    std::size_t length;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One pass over JSON text that refuses what is not JSON, and containers past
// the nesting limit before it enters them, telling a reader what it meets:
// opened(depth, is_object), closed(depth), key(depth, token) and
// scalar(depth, token), depth counting the containers open around it.
template <typename Reader> class Scanner {
  public:
    Scanner(std::string_view text, Reader& reader) : text_(text), reader_(reader) {}

    void run() {
        // Begins wanting one top-level value, which may be a scalar or a container.
        Want want = Want::value;
        while (want != Want::done)
            want = step(want);
        skip_blanks();
        // Non-blank text after the top-level value is refused, so "{} x" fails here.
        if (at_ != text_.size())
            throw ReplyNotJson();
    }

  private:
    enum class Want { value, value_or_close, key, key_or_close, colon, comma_or_close, done };

    Want step(Want want) {
        skip_blanks();
        // Text that ends while something is still wanted, such as "[1,", is refused.
        if (at_ == text_.size())
            throw ReplyNotJson();
        const char c = text_[at_];
        switch (want) {
        case Want::value_or_close:
            // A ']' right after '[' closes an empty array; after a comma the state is value, where
            // ']' is refused, so trailing commas fail.
            return c == ']' ? close() : value(c);
        case Want::value:
            return value(c);
        case Want::key_or_close:
            if (c == '}')
                return close();
            return key(c);
        case Want::key:
            return key(c);
        case Want::colon:
            if (c != ':')
                throw ReplyNotJson();
            ++at_;
            return Want::value;
        case Want::comma_or_close:
            if (c == ',') {
                ++at_;
                // The innermost container decides what follows a comma: a key in an object, a
                // value in an array.
                return open_.back() ? Want::key : Want::value;
            }
            // A closer must match the innermost opener, so "[1}" is refused.
            if (c != (open_.back() ? '}' : ']'))
                throw ReplyNotJson();
            return close();
        case Want::done:
            break;
        }
        return Want::done;
    }

    int depth() const { return static_cast<int>(open_.size()); }

    Want value(char c) {
        if (c == '{' || c == '[') {
            // Checked before entering, so the reader never hears of a container past the limit;
            // the top-level one opens at depth 0.
            if (depth() >= deepest_reply_nesting)
                throw ReplyTooDeep();
            const bool is_object = c == '{';
            ++at_;
            // Reported before the push, with the count of enclosing containers; keys of a
            // top-level object then come at depth 1.
            reader_.opened(depth(), is_object);
            open_.push_back(is_object);
            return is_object ? Want::key_or_close : Want::value_or_close;
        }
        reader_.scalar(depth(), scalar(c));
        return after_value();
    }

    Want key(char c) {
        if (c != '"')
            throw ReplyNotJson();
        reader_.key(depth(), text());
        return Want::colon;
    }

    Want close() {
        ++at_;
        // Popped before reporting, so closed gives the same depth opened gave for that container.
        open_.pop_back();
        reader_.closed(depth());
        return after_value();
    }

    Want after_value() const { return open_.empty() ? Want::done : Want::comma_or_close; }

    void skip_blanks() {
        while (at_ < text_.size() && is_blank(text_[at_]))
            ++at_;
    }

    Token scalar(char c) {
        if (c == '"')
            return text();
        if (c == '-' || is_digit(c))
            return number();
        // Words match as prefixes; leftovers such as the x of "nullx" are refused by the next step
        // or by run.
        for (const std::string_view word : {"true", "false", "null"})
            if (text_.substr(at_, word.size()) == word) {
                const Token token{Token::Kind::literal, at_, word.size()};
                at_ += word.size();
                return token;
            }
        throw ReplyNotJson();
    }

    bool digit_here() const { return at_ < text_.size() && is_digit(text_[at_]); }

    void digits() {
        if (!digit_here())
            throw ReplyNotJson();
        while (digit_here())
            ++at_;
    }

    // Follows JSON's grammar: a leading 0 stands alone, so "01" scans "0" and fails at "1", and
    // "1." throws for want of a fraction digit.
    Token number() {
        const std::size_t start = at_;
        if (text_[at_] == '-')
            ++at_;
        if (at_ < text_.size() && text_[at_] == '0')
            ++at_;
        else
            digits();
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            digits();
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            digits();
        }
        return {Token::Kind::number, start, at_ - start};
    }

    // From the opening quote to past the closing one.
    Token text() {
        // The token starts past the opening quote and stops before the closing one.
        const std::size_t start = ++at_;
        while (true) {
            if (at_ >= text_.size())
                throw ReplyNotJson();
            const char c = text_[at_];
            if (c == '"')
                break;
            // Raw control bytes must be escaped in JSON text.
            if (static_cast<unsigned char>(c) < 0x20)
                throw ReplyNotJson();
            if (c == '\\') {
                at_ += escape_length();
                continue;
            }
            // Other bytes must form valid UTF-8; a zero length is refused, so later decoding meets
            // only checked text.
            const std::size_t length = valid_utf8_length(text_, at_);
            if (length == 0)
                throw ReplyNotJson();
            at_ += length;
        }
        const Token token{Token::Kind::text, start, at_ - start};
        ++at_;
        return token;
    }

    // The escape at at_, which must be whole: a high surrogate with its low one.
    std::size_t escape_length() const {
        if (at_ + 1 >= text_.size())
            throw ReplyNotJson();
        const char kind = text_[at_ + 1];
        if (kind != 'u') {
            if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos)
                throw ReplyNotJson();
            return 2;
        }
        const auto unit = hex4(text_, at_ + 2);
        if (!unit || is_low_surrogate(*unit))
            throw ReplyNotJson();
        if (!is_high_surrogate(*unit))
            return 6;
        const auto low = text_.substr(at_ + 6, 2) == "\\u" ? hex4(text_, at_ + 8) : std::nullopt;
        if (!low || !is_low_surrogate(*low))
            throw ReplyNotJson();
        return 12;
    }

    std::string_view text_;
    Reader& reader_;
    std::size_t at_ = 0;
    std::vector<bool> open_; // true for an object
};

template <typename Reader> void scan(std::string_view text, Reader& reader) {
    Scanner<Reader>(text, reader).run();
}

// Decodes the escapes of a scanned text in place: each one is longer than
// what it stands for, so the writing never overtakes the reading. Gives the
// decoded length.
std::size_t decode_in_place(char* text, std::size_t length) {
    const std::string_view source(text, length);
    std::size_t read = 0;
    std::size_t write = 0;
    while (read < length) {
        if (text[read] != '\\') {
            text[write++] = text[read++];
            continue;
        }
        // Relies on the scan: every backslash has a valid kind and whole hex digits after it.
        const char kind = text[read + 1];
        if (kind != 'u') {
            static constexpr std::string_view escaped = "\"\\/bfnrt";
            static constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
            // Maps by position: 'n' sits at the same index in escaped as '\n' in meant.
            text[write++] = meant[escaped.find(kind)];
            read += 2;
            continue;
        }
        std::uint32_t code = *hex4(source, read + 2);
        read += 6;
        if (is_high_surrogate(code)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*hex4(source, read + 2) - 0xDC00);
            read += 6;
        }
        char bytes[4];
        const std::size_t n = encode_utf8(code, bytes);
        for (std::size_t i = 0; i < n; ++i)
            text[write++] = bytes[i];
    }
    return write;
}

std::string decoded(std::string_view text, const Token& token) {
    // Copies just the token, then shrinks it to its decoded length.
    std::string value(text.substr(token.at, token.length));
    value.resize(decode_in_place(value.data(), value.size()));
    return value;
}

struct HeadReader {
    std::string_view text;
    ReplyHead head;
    std::string member;

    void opened(int depth, bool is_object) {
        // The top-level container sets is_object; a container as a member value is taken as that
        // member's value.
        if (depth == 0)
            head.is_object = is_object;
        else if (depth == 1)
            take(json::object(), nullptr);
    }
    void closed(int) {}
    void key(int depth, const Token& name) {
        if (depth == 1)
            member = decoded(text, name);
    }
    void scalar(int depth, const Token& token) {
        if (depth != 1)
            return;
        // Only ok's value is wanted; data's is left where it stands.
        if (token.kind == Token::Kind::text)
            take(member == "ok" ? json(decoded(text, token)) : json(), &token);
        else
            take(json::parse(text.substr(token.at, token.length)), nullptr);
    }
    void take(json value, const Token* text_token) {
        // Members of a top-level array are ignored.
        if (!head.is_object)
            return;
        if (member == "ok") {
            head.ok = std::move(value);
        } else if (member == "data") {
            head.has_data = true;
            // A later non-text data clears data_is_text and zeroes its bounds.
            head.data_is_text = text_token != nullptr;
            head.data_at = text_token ? text_token->at : 0;
            head.data_length = text_token ? text_token->length : 0;
        }
    }
};

// A number keeps its token as written; literals become other, with no value.
ScalarField field_of(std::string_view text, const Token& token) {
    switch (token.kind) {
    case Token::Kind::text:
        return {ScalarField::Kind::text, decoded(text, token)};
    case Token::Kind::number:
        return {ScalarField::Kind::number, std::string(text.substr(token.at, token.length))};
    default:
        return {ScalarField::Kind::other, {}};
    }
}

// Thrown to leave a scan whose answer is known.
struct ScanStopped {};

struct SentenceReader {
    std::string_view text;
    const std::function<bool(SentenceFields&)>& take;
    std::string member;
    SentenceFields sentence;

    void opened(int depth, bool is_object) {
        // Data must be an array, each element an object; any other shape stops the scan.
        if ((depth == 0 && is_object) || (depth == 1 && !is_object))
            throw ScanStopped();
        if (depth == 1) {
            // Cleared at each sentence so no field carries over from the previous one.
            sentence.bg = sentence.ed = sentence.speaker = {};
            sentence.has_text = false;
            sentence.onebest.clear();
        }
        if (depth == 2)
            keep(ScalarField{ScalarField::Kind::other, {}}); // a container where a member is wanted
    }
    void closed(int depth) {
        if (depth != 1)
            return;
        // A sentence needs bg, ed and a text onebest, speaker being optional; a false from take
        // also stops the scan.
        const bool whole = sentence.bg.kind != ScalarField::Kind::absent &&
                           sentence.ed.kind != ScalarField::Kind::absent && sentence.has_text;
        if (!whole || !take(sentence))
            throw ScanStopped();
    }
    void key(int depth, const Token& name) {
        if (depth == 2)
            member = decoded(text, name);
    }
    void scalar(int depth, const Token& token) {
        // A scalar as the data itself or as an array element is the wrong shape.
        if (depth == 0 || depth == 1)
            throw ScanStopped();
        if (depth != 2)
            return;
        if (member == "onebest") {
            sentence.has_text = token.kind == Token::Kind::text;
            // Decoded in the sentence's own string, which keeps its capacity from one sentence to
            // the next.
            sentence.onebest.assign(text.substr(token.at, token.length));
            sentence.onebest.resize(
                decode_in_place(sentence.onebest.data(), sentence.onebest.size()));
        } else {
            keep(field_of(text, token));
        }
    }
    void keep(ScalarField field) {
        if (member == "bg")
            sentence.bg = std::move(field);
        else if (member == "ed")
            sentence.ed = std::move(field);
        else if (member == "onebest")
            sentence.has_text = false; // only a text will do
        else if (member == "speaker")
            sentence.speaker = std::move(field);
    }
};

} // namespace

ReplyHead parse_reply_head(std::string_view text) {
    HeadReader reader{text, {}, {}};
    scan(text, reader);
    return std::move(reader.head);
}

std::string take_data_text(std::string reply, const ReplyHead& head) {
    // For {"data":"x\ty"} data_at is 9 and length 4: decoding leaves 3 bytes at 9, the erase drops
    // the 9 before them and the resize drops the rest. A head with no data text gives an empty
    // string.
    const std::size_t length = decode_in_place(reply.data() + head.data_at, head.data_length);
    reply.erase(0, head.data_at);
    reply.resize(length);
    return reply;
}

bool read_sentences(std::string_view data, const std::function<bool(SentenceFields&)>& take) {
    SentenceReader reader{data, take, {}, {}};
    try {
        scan(data, reader);
    } catch (const ScanStopped&) {
        return false;
    }
    return true;
}
