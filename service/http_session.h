#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Named text values, in order: a form's fields or a multipart body's text parts.
using TextFields = std::vector<std::pair<std::string, std::string>>;

// A binary part with a file name and no content type, read straight from a
// stretch of an open file while it is sent. The file stays the caller's.
struct FilePart {
    std::string name;
    std::string filename;
    std::FILE* file = nullptr;
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

struct HttpReply {
    std::string body;
    std::string content_type; // as the server declared it; empty if it did not
    long status = 0;          // the HTTP status code
};

// For calls whose reply size is bounded by other means.
inline constexpr std::size_t unbounded_reply = static_cast<std::size_t>(-1);

struct HttpLimits {
    std::chrono::seconds connect_timeout;
    std::chrono::seconds stall_timeout; // no byte moving either way for this long
};

// For calls that may take as long as they like.
inline constexpr std::chrono::milliseconds no_deadline{0};

// Why the last call threw.
enum class HttpFailure {
    none,
    unreachable, // no connection, a refused or dropped one, or no answer
    stalled,     // connected, then nothing moved for the stall limit or the deadline passed
    file_part,   // a file part could not be read in full
    reply_too_large
};

// Told, while a body goes out, how many bytes of its file parts have been
// handed on so far; on the calling thread, often. Must not throw.
using SendProgress = std::function<void(std::int64_t file_bytes_sent)>;

// One HTTP client connection, kept alive across the calls of one job.
// Not thread-safe: one owner thread. Throws std::runtime_error on any
// transport failure, when a file part cannot be read in full, or when the
// reply body grows past `largest_reply` ("reply too large"); the HTTP status
// is not examined. A call still running at its deadline fails as stalled
// once its request went out.
class HttpSession {
  public:
    explicit HttpSession(HttpLimits limits);
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    ~HttpSession();

    HttpReply post_form(const std::string& url, const std::string& urlencoded_body,
                        const std::vector<std::string>& headers,
                        std::size_t largest_reply = unbounded_reply,
                        std::chrono::milliseconds deadline = no_deadline);
    HttpReply post_multipart(const std::string& url, const TextFields& texts,
                             const std::vector<FilePart>& files,
                             const std::vector<std::string>& headers,
                             std::size_t largest_reply = unbounded_reply, SendProgress on_sent = {},
                             std::chrono::milliseconds deadline = no_deadline);

    HttpFailure last_failure() const { return last_failure_; }

  private:
    struct Handle;
    void prepare(const std::string& url, const std::vector<std::string>& headers,
                 std::size_t largest_reply, std::chrono::milliseconds deadline);
    HttpReply perform(const std::string& url);

    HttpLimits limits_;
    HttpFailure last_failure_ = HttpFailure::none;
    std::unique_ptr<Handle> handle_;
};
