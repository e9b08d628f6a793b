#include "http_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <stdexcept>
#include <sys/types.h>

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeBody = std::unique_ptr<curl_mime, MimeDeleter>;

// Anything below this for the whole stall window counts as no byte moving.
constexpr long stall_bytes_per_second = 1;
constexpr long upload_buffer_bytes = 128L * 1024;

void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("cannot initialise the HTTP client");
    });
}

// The reply as it arrives, refused once it would grow past its cap.
struct ReplyBody {
    std::string text;
    std::size_t cap = unbounded_reply;
    bool too_large = false;
    CURL* curl = nullptr;
};

// A declared length within the cap is room made once: a large reply grown by
// doubling would for a moment take half as much again.
void make_room(ReplyBody& reply) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(reply.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::uint64_t>(length) <= reply.cap)
        reply.text.reserve(static_cast<std::size_t>(length));
}

size_t append_to_reply(char* data, size_t size, size_t count, void* target) {
    auto* reply = static_cast<ReplyBody*>(target);
    const std::size_t n = size * count;
    if (reply->text.empty())
        make_room(*reply);
    if (n > reply->cap - reply->text.size()) {
        reply->too_large = true;
        return 0; // libcurl ends the transfer
    }
    reply->text.append(data, n);
    return n;
}

// Feeds a stretch of a file to a mime part, so a slice is never copied whole.
struct FileStretch {
    std::FILE* file;
    std::int64_t offset;
    std::int64_t size;
    std::int64_t sent = 0;
    bool positioned = false;
    bool failed = false;
};

size_t read_stretch(char* buffer, size_t size, size_t count, void* source) {
    auto* from = static_cast<FileStretch*>(source);
    if (!from->positioned) {
        if (::fseeko(from->file, static_cast<off_t>(from->offset + from->sent), SEEK_SET) != 0) {
            from->failed = true;
            return CURL_READFUNC_ABORT;
        }
        from->positioned = true;
    }
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size * count), from->size - from->sent));
    if (wanted == 0)
        return 0;
    const std::size_t n = std::fread(buffer, 1, wanted, from->file);
    if (n == 0) {
        // The file shrank or failed under us: the declared length cannot be kept.
        from->failed = true;
        return CURL_READFUNC_ABORT;
    }
    from->sent += static_cast<std::int64_t>(n);
    return n;
}

// libcurl rewinds a body to send it again when a kept-alive connection dies
// before the answer. Once bytes went out the service may have acted on them,
// and no call is ever sent twice, so that rewind fails the call instead.
int seek_stretch(void* source, curl_off_t offset, int origin) {
    auto* from = static_cast<FileStretch*>(source);
    if (from->sent > 0)
        return CURL_SEEKFUNC_FAIL;
    if (origin != SEEK_SET || offset < 0 || offset > from->size)
        return CURL_SEEKFUNC_CANTSEEK;
    from->sent = offset;
    from->positioned = false;
    return CURL_SEEKFUNC_OK;
}

// A form body handed to libcurl piece by piece, so that it cannot be resent.
struct FormBody {
    std::string text;
    std::size_t sent = 0;
};

size_t read_form(char* buffer, size_t size, size_t count, void* source) {
    auto* from = static_cast<FormBody*>(source);
    const std::size_t n = std::min(size * count, from->text.size() - from->sent);
    // libcurl takes bytes here, not a C string.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(buffer, from->text.data() + from->sent, n);
    from->sent += n;
    return n;
}

int seek_form(void* source, curl_off_t offset, int origin) {
    auto* from = static_cast<FormBody*>(source);
    if (from->sent > 0)
        return CURL_SEEKFUNC_FAIL;
    return origin == SEEK_SET && offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("HTTP client setup failed (") + what +
                                 "): " + curl_easy_strerror(code));
}

// What the transfer-info callback needs: the file parts of the running call.
struct SendWatch {
    const std::vector<FileStretch>* stretches = nullptr;
    SendProgress on_sent;
};

int report_sent(void* source, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* watch = static_cast<const SendWatch*>(source);
    std::int64_t sent = 0;
    for (const FileStretch& stretch : *watch->stretches)
        sent += stretch.sent;
    try {
        watch->on_sent(sent);
    } catch (...) {
        return 1; // nothing may unwind through libcurl; the call fails instead
    }
    return 0;
}

HttpFailure failure_of(CURLcode code, CURL* curl) {
    if (code != CURLE_OPERATION_TIMEDOUT)
        return HttpFailure::unreachable;
    // A timeout after the request went out is the stall limit; before, the connect limit.
    long request_bytes = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
    return request_bytes > 0 ? HttpFailure::stalled : HttpFailure::unreachable;
}

} // namespace

// The easy handle comes last so that it goes first: nothing it points to is
// freed while it still holds it.
struct HttpSession::Handle {
    HeaderList headers;
    MimeBody mime;
    std::vector<FileStretch> stretches;
    ReplyBody body;
    FormBody form;
    SendWatch watch;
    EasyHandle easy;
};

HttpSession::HttpSession(HttpLimits limits) : limits_(limits), handle_(std::make_unique<Handle>()) {
    initialise_curl_once();
    handle_->easy.reset(curl_easy_init());
    if (!handle_->easy)
        throw std::runtime_error("cannot create an HTTP client handle");
}

HttpSession::~HttpSession() = default;

void HttpSession::prepare(const std::string& url, const std::vector<std::string>& headers,
                          std::size_t largest_reply, std::chrono::milliseconds deadline) {
    CURL* curl = handle_->easy.get();
    // Reset clears the options of the previous call but keeps its live connection.
    curl_easy_reset(curl);
    handle_->mime.reset();
    handle_->stretches.clear();
    handle_->body = ReplyBody{{}, largest_reply, false, curl};
    handle_->watch = SendWatch{};
    last_failure_ = HttpFailure::none;

    // A blank "Expect:" stops libcurl waiting for a 100 Continue before each large body.
    HeaderList list(curl_slist_append(nullptr, "Expect:"));
    for (const std::string& header : headers)
        list.reset(curl_slist_append(list.release(), header.c_str()));
    if (!list)
        throw std::runtime_error("cannot build the request headers");
    handle_->headers = std::move(list);

    check(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "url");
    check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->headers.get()), "headers");
    check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), "nosignal");
    // Whatever the API root says, only HTTP goes out, and a redirect is not followed.
    check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    check(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "redirect protocols");
    check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
    // The program reads no environment: no proxy variable may divert the calls.
    check(curl_easy_setopt(curl, CURLOPT_PROXY, ""), "proxy");
    check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                           static_cast<long>(limits_.connect_timeout.count())),
          "connect timeout");
    check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_bytes_per_second), "stall limit");
    check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                           static_cast<long>(limits_.stall_timeout.count())),
          "stall time");
    // The stall rule alone lets a service that drips a byte now and then hold a call for days.
    check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count())),
          "deadline");
    check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_reply), "write function");
    check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &handle_->body), "write data");
    // Larger sends cut the per-chunk cost of a 10 MiB slice.
    check(curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes), "upload buffer");
}

HttpReply HttpSession::perform(const std::string& url) {
    CURL* curl = handle_->easy.get();
    const CURLcode code = curl_easy_perform(curl);
    for (const FileStretch& stretch : handle_->stretches)
        if (stretch.failed) {
            last_failure_ = HttpFailure::file_part;
            throw std::runtime_error("cannot read the file part sent to " + url);
        }
    if (handle_->body.too_large) {
        last_failure_ = HttpFailure::reply_too_large;
        throw std::runtime_error("reply too large from " + url);
    }
    if (code != CURLE_OK) {
        last_failure_ = failure_of(code, curl);
        throw std::runtime_error("transport failure calling " + url + ": " +
                                 curl_easy_strerror(code));
    }
    char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    HttpReply reply{std::move(handle_->body.text), content_type != nullptr ? content_type : "",
                    status};
    handle_->body.text.clear();
    return reply;
}

HttpReply HttpSession::post_form(const std::string& url, const std::string& urlencoded_body,
                                 const std::vector<std::string>& headers, std::size_t largest_reply,
                                 std::chrono::milliseconds deadline) {
    prepare(url, headers, largest_reply, deadline);
    CURL* curl = handle_->easy.get();
    handle_->form = FormBody{urlencoded_body};
    check(curl_easy_setopt(curl, CURLOPT_POST, 1L), "post");
    check(curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_form), "body");
    check(curl_easy_setopt(curl, CURLOPT_READDATA, &handle_->form), "body");
    check(curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_form), "body rewind");
    check(curl_easy_setopt(curl, CURLOPT_SEEKDATA, &handle_->form), "body rewind");
    check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(handle_->form.text.size())),
          "body size");
    return perform(url);
}

HttpReply HttpSession::post_multipart(const std::string& url, const TextFields& texts,
                                      const std::vector<FilePart>& files,
                                      const std::vector<std::string>& headers,
                                      std::size_t largest_reply, SendProgress on_sent,
                                      std::chrono::milliseconds deadline) {
    prepare(url, headers, largest_reply, deadline);
    CURL* curl = handle_->easy.get();
    MimeBody mime(curl_mime_init(curl));
    if (!mime)
        throw std::runtime_error("cannot build the multipart body");
    for (const auto& [name, value] : texts) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (part == nullptr)
            throw std::runtime_error("cannot build the multipart body");
        check(curl_mime_name(part, name.c_str()), "part name");
        check(curl_mime_data(part, value.data(), value.size()), "part value");
    }
    // Reserve first: the callbacks hold pointers into this vector.
    handle_->stretches.reserve(files.size());
    for (const FilePart& file : files) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (part == nullptr)
            throw std::runtime_error("cannot build the multipart body");
        FileStretch& source =
            handle_->stretches.emplace_back(FileStretch{file.file, file.offset, file.size});
        check(curl_mime_name(part, file.name.c_str()), "file part name");
        check(curl_mime_filename(part, file.filename.c_str()), "file part file name");
        check(curl_mime_data_cb(part, static_cast<curl_off_t>(file.size), read_stretch,
                                seek_stretch, nullptr, &source),
              "file part bytes");
    }
    handle_->mime = std::move(mime);
    check(curl_easy_setopt(curl, CURLOPT_MIMEPOST, handle_->mime.get()), "multipart body");
    if (on_sent) {
        handle_->watch = SendWatch{&handle_->stretches, std::move(on_sent)};
        check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_sent), "progress function");
        check(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &handle_->watch), "progress data");
        check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L), "progress");
    }
    return perform(url);
}
