#include "bounded_json.h"

#include "client_limits.h"

#include <stdexcept>
#include <utility>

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

namespace {

using nlohmann::json;

// The parser's events, for the readers below: each says what a scalar at a
// depth means, and the walk keeps the depth and refuses past the limit.
template <typename Reader> struct BoundedWalk {
    Reader& reader;
    int depth = 0;

    bool opens(bool is_object) {
        if (depth >= deepest_reply_nesting)
            throw ReplyTooDeep();
        reader.opened(depth++, is_object);
        return true;
    }
    bool closes() {
        reader.closed(--depth);
        return true;
    }
    bool scalar(json value) {
        reader.scalar(depth, std::move(value));
        return true;
    }

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) {
        reader.text(depth, value);
        return true;
    }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return opens(true); }
    bool key(std::string& name) {
        reader.key(depth, name);
        return true;
    }
    bool end_object() { return closes(); }
    bool start_array(std::size_t) { return opens(false); }
    bool end_array() { return closes(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

template <typename Reader> void walk(const std::string& text, Reader& reader) {
    BoundedWalk<Reader> events{reader};
    if (!json::sax_parse(text, &events))
        throw std::runtime_error("reply is not JSON");
}

struct HeadReader {
    ReplyHead head;
    std::string member;

    void opened(int depth, bool is_object) {
        if (depth == 0)
            head.is_object = is_object;
        else if (depth == 1)
            take(json::object());
    }
    void closed(int) {}
    void key(int depth, std::string& name) {
        if (depth == 1)
            member = name;
    }
    void scalar(int depth, json value) {
        if (depth == 1)
            take(std::move(value));
    }
    void text(int depth, std::string& value) {
        if (depth != 1)
            return;
        if (member == "data") {
            head.has_data = true;
            head.data = std::move(value);
        } else {
            take(json(value));
        }
    }
    void take(json value) {
        if (!head.is_object)
            return;
        if (member == "ok")
            head.ok = std::move(value);
        else if (member == "data") {
            head.has_data = true;
            head.data.reset();
        }
    }
};

struct SentenceReader {
    std::vector<RawSentence> sentences;
    bool shaped = true;
    std::string member;
    bool has_bg = false, has_ed = false, has_text = false;

    void opened(int depth, bool is_object) {
        if (depth == 0 && is_object)
            shaped = false;
        if (depth == 1) {
            if (!is_object)
                shaped = false;
            sentences.emplace_back();
            has_bg = has_ed = has_text = false;
        }
        if (depth == 2)
            scalar(depth, json::object()); // a container where a member is wanted
    }
    void closed(int depth) {
        if (depth == 1 && !(has_bg && has_ed && has_text))
            shaped = false;
    }
    void key(int depth, std::string& name) {
        if (depth == 2)
            member = name;
    }
    void scalar(int depth, json value) {
        if (depth == 0 || depth == 1)
            shaped = false;
        if (depth != 2 || sentences.empty())
            return;
        if (member == "bg") {
            sentences.back().bg = std::move(value);
            has_bg = true;
        } else if (member == "ed") {
            sentences.back().ed = std::move(value);
            has_ed = true;
        } else if (member == "onebest") {
            has_text = false; // only a text will do
        } else if (member == "speaker") {
            sentences.back().speaker = std::move(value);
        }
    }
    void text(int depth, std::string& value) {
        if (depth == 2 && member == "onebest" && !sentences.empty()) {
            sentences.back().onebest = std::move(value);
            has_text = true;
        } else {
            scalar(depth, json(value));
        }
    }
};

} // namespace

ReplyHead parse_reply_head(const std::string& text) {
    HeadReader reader;
    walk(text, reader);
    return std::move(reader.head);
}

std::optional<std::vector<RawSentence>> parse_raw_sentences(const std::string& text) {
    SentenceReader reader;
    walk(text, reader);
    if (!reader.shaped)
        return std::nullopt;
    return std::move(reader.sentences);
}
