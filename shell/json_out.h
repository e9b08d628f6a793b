#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes JSON, or plain text, straight into a buffer: as it is, or as the
// inside of a JavaScript string literal in a page statement, so that a large
// answer is built once, in the statement that carries it. UTF-8 passes as it
// is; only quotes, backslashes, controls and the two line separators that
// older engines refuse in a literal are escaped, and bytes that are not
// UTF-8 become U+FFFD.
class JsonOut {
  public:
    enum class Into { plain, literal };

    JsonOut(std::string& out, Into into) : out_(out), into_(into) {}

    // Text as it is: JSON's own punctuation and names, or a plain answer.
    void put(std::string_view text);
    // A JSON string holding `text`.
    void string(std::string_view text);
    void number(std::int64_t value);
    // Room for this many more bytes at once, where the size is known beforehand.
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  private:
    void make_room(std::size_t bytes);

    std::string& out_;
    Into into_;
};

// Appends `text` escaped as the inside of a JSON string, which is also a JavaScript one.
void append_escaped(std::string& out, std::string_view text);
