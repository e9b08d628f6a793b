#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ruvasto_service {

// A form's text fields by name; a repeated name keeps its first value.
using FormFields = std::map<std::string, std::string>;

// The fields of an application/x-www-form-urlencoded body; nullopt when a
// percent escape is broken.
std::optional<FormFields> parse_urlencoded(std::string_view body);

// The boundary a multipart/form-data Content-Type names; empty when none.
std::string multipart_boundary(const std::string& content_type);

bool is_utf8(std::string_view text);

// A client's text as a log line may hold it: quoted, escaped, and cut short.
std::string quoted_for_log(std::string_view text);

// A multipart/form-data body read as it arrives, never held whole: text parts
// are gathered into fields, a file part's bytes go to the sink in pieces.
class MultipartReader {
  public:
    struct PartHead {
        std::string name;
        bool is_file = false; // the part carries a file name
    };
    // Each returns false to stop reading; the caller keeps why.
    struct Sink {
        std::function<bool(const PartHead& head)> part_begins;
        std::function<bool(std::string_view piece)> file_bytes;
    };

    MultipartReader(const std::string& boundary, Sink sink);
    // It points into its own fields.
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // false when the body is not well-formed multipart or the sink said stop.
    bool feed(std::string_view piece);
    // The closing delimiter has arrived.
    bool complete() const { return state_ == State::epilogue; }
    const FormFields& fields() const { return fields_; }
    // Set when feed failed for the body's own fault rather than the sink's.
    bool malformed() const { return malformed_; }

  private:
    enum class State { preamble, after_delimiter, part_head, part_body, epilogue };

    bool step();
    bool read_preamble();
    bool read_after_delimiter();
    bool read_part_head();
    bool read_part_body();
    bool deliver(std::string_view bytes);
    bool fail();

    std::string delimiter_; // CRLF "--" boundary
    Sink sink_;
    State state_ = State::preamble;
    std::string pending_;
    PartHead part_;
    FormFields fields_;
    std::size_t text_bytes_ = 0;
    // Where the text part's bytes go; null for a file part or a name that came
    // before, whose bytes are dropped.
    std::string* text_field_ = nullptr;
    bool malformed_ = false;
};

} // namespace ruvasto_service
