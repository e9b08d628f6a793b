/*
 * A loopback HTTP/1.1 server for tests that records each request and answers it from a responder
 * chosen by path. The constructor binds a listener and starts an acceptor thread, which polls the
 * listener and starts one serving thread per connection. Each serving thread reads a head and a
 * body, records the request, asks the responder, and then writes the reply or misbehaves as the
 * reply asks (delay, hang up, reset, endless or dripping body, stop listening). The listener, the
 * responders, the recorded requests, the open connection descriptors and the counters all sit
 * under one mutex. The destructor sets stopping_, shuts down open connections and joins every
 * thread. Free helpers build replies in the service's JSON shape and parse form and multipart
 * bodies for assertions.
 */
#include "fake_lfasr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// accept_poll_ms is the sleep while no listener is open, and the step of wait_unless_stopping, so
// delays can end early on stop.
constexpr int accept_poll_ms = 50;
// How often a new connection is looked for.
constexpr int accept_poll_interval_ms = 2;
// Size of the stack buffer that each recv in fill and read_until uses.
constexpr std::size_t read_chunk = 64 * 1024;

// Casting through unsigned char keeps bytes above 127 a valid argument to std::tolower.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Loops because send may write less than asked. MSG_NOSIGNAL turns a write to a closed peer into
// an error return rather than SIGPIPE, so a client that leaves mid-reply only makes this return
// false. A zero return also counts as failure.
bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads from the socket until `buffer` holds at least `size` bytes.
bool fill(int fd, std::string& buffer, std::size_t size, std::chrono::milliseconds pause) {
    // Bytes received beyond size stay in buffer for the next request on the connection. The
    // function returns false if the peer closes or recv fails before enough has arrived.
    char chunk[read_chunk];
    while (buffer.size() < size) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return true;
}

// On success, found holds the marker's offset in buffer. The whole buffer is searched again after
// each recv, and anything after the marker stays in buffer.
bool read_until(int fd, std::string& buffer, const std::string& marker, std::size_t& found) {
    char chunk[read_chunk];
    while ((found = buffer.find(marker)) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// A start line such as "POST /api/prepare HTTP/1.1" gives method "POST" and path "/api/prepare".
// Each header line is split at its first colon; the name is lowercased and the value's leading
// spaces are dropped. A repeated name keeps its last value, and lines without a colon are ignored.
RecordedRequest parse_head(const std::string& head) {
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string start_line = head.substr(0, line_end);
    const auto first_blank = start_line.find(' ');
    const auto second_blank = start_line.find(' ', first_blank + 1);
    request.method = start_line.substr(0, first_blank);
    request.path = start_line.substr(first_blank + 1, second_blank - first_blank - 1);
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        line_end = head.find("\r\n", at);
        if (line_end == std::string::npos)
            line_end = head.size();
        const std::string line = head.substr(at, line_end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }
        at = line_end + 2;
    }
    return request;
}

// Returns -1 for any character that is not a hex digit; form_unescape relies on this to leave a
// bad escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Turns '+' into a space and "%XY" into one byte. A '%' without two hex digits after it is copied
// as it stands. For example, "a+b%3D" becomes "a b=".
std::string form_unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

ScriptedReply ok_reply(const std::string& data) {
    // data goes in as a JSON string value, and the reply carries a null failed and zero ok and
    // err_no.
    return {nlohmann::json{{"ok", 0}, {"err_no", 0}, {"failed", nullptr}, {"data", data}}.dump()};
}

ScriptedReply bad_gateway_reply() {
    // The reply's status is 502, its content type is text/html, and its body is an HTML page that
    // is not JSON, as a proxy would send.
    ScriptedReply reply{"<html><head><title>502 Bad Gateway</title></head><body><center>"
                        "<h1>502 Bad Gateway</h1></center></body></html>\r\n",
                        "text/html"};
    reply.status = 502;
    return reply;
}

ScriptedReply refused_reply(int ok, const std::string& failed) {
    // err_no is fixed at 26600 and data is null; only ok and failed vary.
    return {nlohmann::json{{"ok", ok}, {"err_no", 26600}, {"failed", failed}, {"data", nullptr}}
                .dump()};
}

// data is itself JSON text, so the client must parse twice. An empty failed becomes JSON null
// rather than an empty string.
ScriptedReply progress_reply(int status, int err_no, const std::string& failed) {
    const std::string data = nlohmann::json{{"status", status}, {"desc", "working"}}.dump();
    nlohmann::json reply{{"ok", 0}, {"err_no", err_no}, {"data", data}};
    reply["failed"] = failed.empty() ? nlohmann::json(nullptr) : nlohmann::json(failed);
    return {reply.dump()};
}

ScriptedReply result_reply(const std::vector<std::string>& onebest) {
    nlohmann::json sentences = nlohmann::json::array();
    int at = 0;
    for (const std::string& text : onebest) {
        sentences.push_back({{"bg", std::to_string(at)},
                             {"ed", std::to_string(at + 1000)},
                             {"onebest", text},
                             {"speaker", "0"}});
        at += 1000;
    }
    return ok_reply(sentences.dump(-1, ' ', false));
}

std::string nested_arrays(std::size_t levels) {
    // For example, nested_arrays(3) is "[[[]]]".
    return std::string(levels, '[') + std::string(levels, ']');
}

ScriptedReply ok_reply_with(const std::string& data, const std::string& extra_json) {
    // The text is assembled by hand, so extra_json reaches the client verbatim, neither parsed nor
    // rewritten. data is quoted through a JSON dump.
    return {R"({"ok":0,"err_no":0,"failed":null,"data":)" + nlohmann::json(data).dump() +
            R"(,"extra":)" + extra_json + "}"};
}

// For example, "a=1&b" gives ("a","1") and ("b",""); an empty body gives no fields. Names and
// values are unescaped separately, after splitting, so an encoded '&' or '=' does not split a
// field.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at <= body.size() && !body.empty()) {
        auto end = body.find('&', at);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(at, end - at);
        const auto equals = pair.find('=');
        fields.emplace_back(form_unescape(pair.substr(0, equals)),
                            equals == std::string::npos ? ""
                                                        : form_unescape(pair.substr(equals + 1)));
        at = end + 1;
    }
    return fields;
}

std::vector<MultipartPart> parse_multipart(const std::string& content_type,
                                           const std::string& body) {
    const auto at = content_type.find("boundary=");
    if (at == std::string::npos)
        throw std::runtime_error("no boundary in " + content_type);
    // The delimiter is "--" followed by everything after "boundary=". For example,
    // "multipart/form-data; boundary=XyZ" gives "--XyZ".
    const std::string delimiter = "--" + content_type.substr(at + 9);
    std::vector<MultipartPart> parts;
    std::size_t position = body.find(delimiter);
    while (position != std::string::npos) {
        const std::size_t part_start = position + delimiter.size();
        // A delimiter followed by "--" is the closing one, so parsing stops there.
        if (body.compare(part_start, 2, "--") == 0)
            break;
        const std::size_t head_end = body.find("\r\n\r\n", part_start);
        const std::size_t next = body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos)
            throw std::runtime_error("malformed multipart body");
        MultipartPart part;
        // Headers begin after the CRLF that ends the delimiter line and stop at the blank line.
        // The content runs up to the CRLF before the next delimiter, so that CRLF is not part of
        // the content.
        std::size_t line = part_start + 2;
        while (line < head_end) {
            const std::size_t end = body.find("\r\n", line);
            part.header_lines.push_back(body.substr(line, std::min(end, head_end) - line));
            line = end + 2;
        }
        part.content = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(part));
        // Skips the CRLF so that position lands on the next delimiter.
        position = next + 2;
    }
    return parts;
}

FakeLfasr::FakeLfasr() {
    // The listener is opened before the acceptor starts, so port() and api_root() are valid once
    // the constructor returns, and accept_loop finds listen_fd_ already set.
    open_listener();
    acceptor_ = std::thread([this] { accept_loop(); });
}

// On port_, or on an ephemeral port while port_ is 0.
void FakeLfasr::open_listener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake service cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

// Closing the listener makes new connects fail. Shutting down each open connection makes recv in
// its serving thread fail, so the thread leaves its loop. A second call does nothing.
void FakeLfasr::stop_listening() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!listening_)
        return;
    listening_ = false;
    ::close(listen_fd_);
    listen_fd_ = -1;
    for (const int fd : connection_fds_)
        ::shutdown(fd, SHUT_RDWR);
}

// Reopens on the same port_, under the lock so accept_loop does not poll a half-made listener. If
// bind fails, the exception propagates and listening_ stays false.
void FakeLfasr::listen_again() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (listening_)
        return;
    open_listener();
    listening_ = true;
}

bool FakeLfasr::listening() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return listening_;
}

FakeLfasr::~FakeLfasr() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set and connections are shut down under the lock so blocked serving threads
        // wake up. The acceptor is joined first, so connection_threads_ no longer grows while it
        // is joined. listen_fd_ is closed last, unless stop_listening already closed it.
        stopping_ = true;
        for (const int fd : connection_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& thread : connection_threads_)
        thread.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

std::string FakeLfasr::api_root() const {
    // Uses the same loopback address the listener is bound to.
    return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

void FakeLfasr::on(const std::string& endpoint, Responder responder) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The key gets the "/api" prefix so it matches RecordedRequest::path. A second call for the
    // same endpoint replaces the earlier responder.
    responders_["/api" + endpoint] = std::move(responder);
}

void FakeLfasr::script(const std::string& endpoint, std::vector<ScriptedReply> replies) {
    // The queue and counter are shared pointers because answer copies the responder for each
    // request; each copy must advance the same counter. With replies A and B, calls get A, B, B, B
    // and so on.
    auto queue = std::make_shared<std::vector<ScriptedReply>>(std::move(replies));
    auto next = std::make_shared<std::size_t>(0);
    on(endpoint, [queue, next](const RecordedRequest&) {
        const std::size_t index = std::min(*next, queue->size() - 1);
        ++*next;
        return (*queue)[index];
    });
}

void FakeLfasr::script_whole_job(const std::string& task_id, int unfinished,
                                 const std::vector<std::string>& onebest) {
    script("/prepare", {ok_reply(task_id)});
    script("/upload", {ok_reply("")});
    script("/merge", {ok_reply("")});
    // With unfinished 2, /getProgress answers status 4, 4, then 9, and 9 again for any later poll.
    std::vector<ScriptedReply> polls(static_cast<std::size_t>(unfinished), progress_reply(4));
    polls.push_back(progress_reply(9));
    script("/getProgress", polls);
    script("/getResult", {result_reply(onebest)});
}

std::vector<RecordedRequest> FakeLfasr::requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so callers read it without holding the mutex.
    return requests_;
}

std::vector<RecordedRequest> FakeLfasr::requests_to(const std::string& endpoint) const {
    std::vector<RecordedRequest> matching;
    // Filters a fresh copy, so matches can be moved out of it.
    for (RecordedRequest& request : requests())
        if (request.path == "/api" + endpoint)
            matching.push_back(std::move(request));
    return matching;
}

void FakeLfasr::pace_reads(std::chrono::milliseconds pause) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Each request reads the pause just before its body, so a change applies from the next body
    // read.
    read_pause_ = pause;
}

int FakeLfasr::connections() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counts every connection accepted so far, closed ones included.
    return connection_count_;
}

void FakeLfasr::accept_loop() {
    while (true) {
        // The listener is polled under the lock, so that stop_listening
        // never closes it under the poll; answers wait at most one poll.
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        // While stop_listening has closed the listener, the loop only sleeps and checks stopping_
        // again.
        if (listen_fd_ < 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(accept_poll_ms));
            continue;
        }
        pollfd waiting{listen_fd_, POLLIN, 0};
        // A zero timeout keeps poll from blocking while the lock is held. The sleep between polls
        // happens unlocked.
        const int ready = ::poll(&waiting, 1, 0);
        if (ready <= 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(accept_poll_interval_ms));
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Connections are numbered from 1 in accept order. The thread starts while the lock is
        // held, so its first locked step waits until this pass ends.
        const int connection = ++connection_count_;
        connection_fds_.push_back(fd);
        connection_threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

// Sleeps in 50 ms steps and checks stopping_ before each one, so a stop is seen within a step. The
// delay rounds up: 120 ms gives three steps, about 150 ms. A zero delay returns true at once.
bool FakeLfasr::wait_unless_stopping(std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(accept_poll_ms));
    }
    return true;
}

ScriptedReply FakeLfasr::answer(const RecordedRequest& request) {
    Responder responder;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before the lookup, so requests to unknown paths also appear in
        // requests(). The responder is copied out and called without the lock, so it may call
        // requests() without deadlocking.
        requests_.push_back(request);
        const auto found = responders_.find(request.path);
        if (found != responders_.end())
            responder = found->second;
    }
    if (!responder)
        return {R"({"ok":-1,"err_no":404,"failed":"no such endpoint","data":null})"};
    return responder(request);
}

void FakeLfasr::send_endless(int fd, const ScriptedReply& reply) {
    // No Content-Length is sent and the connection is marked to close. The body is written again
    // and again until a send fails, such as when the client closes or the destructor shuts the
    // socket, or until stopping_ is set.
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + reply.content_type +
                          "\r\nConnection: close\r\n\r\n"))
        return;
    while (send_all(fd, reply.body)) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
    }
}

void FakeLfasr::send_dripping(int fd, const ScriptedReply& reply) {
    constexpr std::size_t drop = 2;
    // The full Content-Length is announced first. The body then goes out two bytes at a time, with
    // reply.drip after each piece: a 10-byte body takes five pieces and five pauses.
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + reply.content_type +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n"))
        return;
    for (std::size_t at = 0; at < reply.body.size(); at += drop)
        if (!send_all(fd, reply.body.substr(at, drop)) || !wait_unless_stopping(reply.drip))
            return;
}

void FakeLfasr::serve(int fd, int connection) {
    // Requests on one connection are handled in turn. buffer carries any bytes past the current
    // request over to the next one.
    std::string buffer;
    bool reset = false;
    while (true) {
        std::size_t head_end = 0;
        if (!read_until(fd, buffer, "\r\n\r\n", head_end))
            break;
        RecordedRequest request = parse_head(buffer.substr(0, head_end));
        request.connection = connection;
        buffer.erase(0, head_end + 4);
        // A request without Content-Length is taken to have an empty body.
        const std::size_t length = std::stoul(request.headers.count("content-length") != 0
                                                  ? request.headers["content-length"]
                                                  : std::string("0"));
        std::chrono::milliseconds pause{0};
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            pause = read_pause_;
        }
        if (!fill(fd, buffer, length, pause))
            break;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        const ScriptedReply reply = answer(request);
        // The delay comes before anything else in the reply. A stop during the delay ends the
        // connection with no answer.
        if (!wait_unless_stopping(reply.delay))
            break;
        if (reply.hang_up && reply.stop_listening) {
            // With both flags set, nothing is sent: the listener closes and this connection is
            // shut down with the rest.
            stop_listening();
            break;
        }
        if (reply.reset) {
            // Linger on with a zero timeout makes the close below send a reset instead of an
            // orderly end.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            reset = true;
            break;
        }
        if (reply.hang_up)
            break;
        if (reply.endless) {
            send_endless(fd, reply);
            break;
        }
        if (reply.drip.count() > 0) {
            send_dripping(fd, reply);
            break;
        }
        // The reason phrase is "OK" for 200 and "Trouble" for any other status.
        const std::string response =
            "HTTP/1.1 " + std::to_string(reply.status) +
            (reply.status == 200 ? " OK" : " Trouble") + "\r\nContent-Type: " + reply.content_type +
            "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        if (!send_all(fd, response))
            break;
        if (reply.stop_listening) {
            // Runs only after the answer is fully sent. stop_listening also shuts down this
            // connection, since its descriptor is still listed.
            stop_listening();
            break;
        }
    }
    // A reset goes out at the close; a shutdown first would end the connection in order.
    if (!reset)
        ::shutdown(fd, SHUT_RDWR);
    // The descriptor is removed under the lock before close, so stop_listening and the destructor
    // never shut down a number the system may already have reused.
    const std::lock_guard<std::mutex> lock(mutex_);
    connection_fds_.erase(std::remove(connection_fds_.begin(), connection_fds_.end(), fd),
                          connection_fds_.end());
    ::close(fd);
}
