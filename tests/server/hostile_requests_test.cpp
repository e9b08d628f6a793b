/*
 * Sends hand-built HTTP requests to a running service over raw loopback sockets and checks each
 * reply's status, err_no and failed text. Helper functions build form, chunked and multipart
 * requests, signed with the test app's id and secret. RawClient sends the bytes exactly as given
 * and parses the JSON body of the reply. Each test gets a fresh service in a temporary folder with
 * a short deadline. The tests check that refusals leave a prepared task usable, that trickling or
 * endless clients are cut off, and that a normal job still finishes beside idle connections.
 */
#include "form_encoding.h"
#include "http_server.h"
#include "refusals.h"
#include "running_service.h"
#include "signing.h"
#include "temp_folder.h"
#include "transer_api.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ruvasto_service;

namespace {

// A full slice is 10 MiB. A task prepared with slice + 10 bytes has two slices, and the second one
// is 10 bytes long.
constexpr std::size_t slice = 10485760;
// Given to the fixture's RunningService; the trickle test expects its 408 well within 8 seconds.
constexpr auto short_deadline = std::chrono::milliseconds(1500);
// The poll timeout for each read: read_reply gives up once no byte has arrived for this long.
constexpr int reply_wait_ms = 15000;
constexpr std::size_t send_piece = 64 << 10;

// status stays 0 when the reply does not start with "HTTP/1.1 ". err_no stays -1 when the body is
// not a JSON object or has no err_no.
struct Reply {
    int status = 0;
    int err_no = -1;
    std::string failed;
    nlohmann::json json;
};

// A raw client: what it sends is exactly what the case says, nothing tidied.
class RawClient {
  public:
    explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { close(fd_); }

    // Sends in pieces and stops early once the service has answered.
    void send_all(std::string_view bytes) {
        // The service is checked for an answer before each 64 KiB piece. Once it has replied or
        // hung up, the rest of the request is dropped, so a request refused at its head does not
        // push its whole body.
        while (!bytes.empty() && !answered()) {
            const std::size_t size = std::min(bytes.size(), send_piece);
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test program.
            const ssize_t sent = send(fd_, bytes.data(), size, MSG_NOSIGNAL);
            // A send error or a closed connection ends sending quietly; read_reply then shows what
            // the service said.
            if (sent <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // Sends one byte per gap and stops as soon as the service answers or a send fails.
    void send_slowly(std::string_view bytes, std::chrono::milliseconds gap) {
        for (char byte : bytes) {
            if (answered() || send(fd_, &byte, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(gap);
        }
    }
    // Sends everything, as a plain client does before it reads; false when
    // the service closed first.
    bool send_whole(std::string_view bytes) {
        // Unlike send_all, this never checks for an early answer, so it shows whether the service
        // keeps taking bytes after it has decided to refuse.
        while (!bytes.empty()) {
            const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Shutting down both directions signals the hang-up to the service at once; the destructor
    // still closes the descriptor.
    void hang_up() { shutdown(fd_, SHUT_RDWR); }

    Reply read_reply() {
        std::string text;
        char buffer[4096];
        // Reads until whole() sees the header block plus Content-Length body bytes, until nothing
        // arrives within reply_wait_ms, or until the peer closes.
        while (!whole(text)) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, reply_wait_ms) <= 0)
                break;
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        Reply reply;
        // No data, a reset or a non-HTTP reply all give the default Reply.
        if (text.rfind("HTTP/1.1 ", 0) != 0)
            return reply;
        // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 413 Payload Too
        // Large" gives 413.
        reply.status = std::stoi(text.substr(9, 3));
        const std::size_t body = text.find("\r\n\r\n");
        // Parsing with exceptions off yields a discarded value for a non-JSON body, and
        // is_object() then leaves err_no and failed at their defaults.
        reply.json = nlohmann::json::parse(text.substr(body + 4), nullptr, false);
        if (reply.json.is_object()) {
            reply.err_no = reply.json.value("err_no", -1);
            reply.failed = reply.json.value("failed", "");
        }
        return reply;
    }

  private:
    // With a zero timeout, poll returns at once and counts the socket as ready when data is
    // waiting or the peer has hung up.
    bool answered() const {
        pollfd ready{fd_, POLLIN, 0};
        return poll(&ready, 1, 0) > 0;
    }
    // The Content-Length header must appear before the blank line. stoul stops at the "\r" after
    // the digits. For example, a blank line at offset 100 and a length of 42 need 146 bytes in
    // all.
    static bool whole(const std::string& text) {
        const std::size_t body = text.find("\r\n\r\n");
        const std::size_t length = text.find("Content-Length: ");
        if (body == std::string::npos || length == std::string::npos || length > body)
            return false;
        return text.size() >= body + 4 + std::stoul(text.substr(length + 16));
    }

    int fd_;
};

// ts is the current Unix time in seconds and is the value that gets signed. The signa value is
// form-escaped because it goes into a urlencoded body.
std::string signed_fields() {
    const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    return std::string("app_id=") + test_appid +
           "&signa=" + form_escape(make_signa(test_appid, test_secret, ts)) + "&ts=" + ts;
}

// Content-Length is exactly the body's size, so the request is well framed and any refusal comes
// from its content.
std::string form_request(const std::string& endpoint, const std::string& body) {
    return "POST /api" + endpoint +
           " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Lower case hex with no prefix, as chunk sizes are written; for example, 4096 gives "1000".
std::string to_hex(std::size_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

// Chunks of 4 KiB, after an optional first chunk.
std::string chunked(const std::string& head, std::size_t body_bytes,
                    const std::string& start = {}) {
    // `head` must already end with its last header's CRLF; this adds the framing header and the
    // blank line.
    std::string request = head + "Transfer-Encoding: chunked\r\n\r\n";
    if (!start.empty())
        request += to_hex(start.size()) + "\r\n" + start + "\r\n";
    const std::string piece(4096, 'a');
    // The body is rounded up to whole 4 KiB chunks: 9000 gives three chunks (12288 bytes), and 12
    // << 20 gives exactly 3072 chunks.
    for (std::size_t sent = 0; sent < body_bytes; sent += piece.size())
        request += "1000\r\n" + piece + "\r\n";
    // The zero-size chunk followed by an empty trailer ends the chunked body.
    return request + "0\r\n\r\n";
}

// `file` adds a filename to the disposition, which makes the part a file part rather than a text
// field.
struct Part {
    std::string name;
    std::string value;
    bool file = false;
};

// The boundary XyZ matches the one named in upload_request's header. With closed false, the
// closing delimiter is left off.
std::string multipart(const std::vector<Part>& parts, bool closed = true) {
    std::string body;
    for (const Part& part : parts) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.file)
            body += "; filename=\"content\"";
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    return closed ? body + "--XyZ--\r\n" : body;
}

// Multipart values go out raw, so the signed form values are taken back out of signed_fields and
// percent-decoded.
std::vector<Part> upload_fields(const std::string& task_id, const std::string& slice_id) {
    std::vector<Part> parts;
    const std::string fields = signed_fields();
    const auto value = [&](const char* name) {
        const std::size_t at = fields.find(std::string(name) + "=") + std::strlen(name) + 1;
        std::string text = fields.substr(at, fields.find('&', at) - at);
        // Each "%XX" is replaced by the single byte its two hex digits give, until no "%" is left.
        for (std::size_t p; (p = text.find("%")) != std::string::npos;)
            text.replace(p, 3, 1, static_cast<char>(std::stoi(text.substr(p + 1, 2), nullptr, 16)));
        return text;
    };
    for (const char* name : {"app_id", "signa", "ts"})
        parts.push_back({name, value(name)});
    // The task and slice fields come after the signing fields; with() then puts any content part
    // last.
    parts.push_back({"task_id", task_id});
    parts.push_back({"slice_id", slice_id});
    return parts;
}

std::string upload_request(const std::string& body) {
    return "POST /api/upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
           "boundary=XyZ\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes the parts by value and returns a copy with the extra part at the end, so the same field
// list can be reused across cases.
std::vector<Part> with(std::vector<Part> parts, const Part& extra) {
    parts.push_back(extra);
    return parts;
}

// Each request gets a fresh connection, and the connection closes when the client goes out of
// scope after the reply is read.
Reply round_trip(int port, const std::string& request) {
    RawClient client(port);
    client.send_all(request);
    return client.read_reply();
}

// Returns the reply's "data" field as the task id, or an empty string if it is missing. A failed
// EXPECT is recorded but the test goes on.
std::string prepare(int port, std::size_t file_len) {
    const Reply reply = round_trip(
        port, form_request("/prepare", signed_fields() + "&file_len=" + std::to_string(file_len) +
                                           "&file_name=a.wav" +
                                           "&slice_num=" + std::to_string(slice_count(file_len))));
    EXPECT_EQ(reply.err_no, 0) << reply.failed;
    return reply.json.value("data", "");
}

// Members initialise in declaration order, so the folder exists before the service, and the
// service before port_ reads its port.
class HostileRequests : public ::testing::Test {
  protected:
    TempFolder folder_;
    RunningService service_{folder_.path() / "data", {}, short_deadline};
    int port_ = service_.port();
};

TEST_F(HostileRequests, AreRefusedOneByOneAndTheServiceGoesOn) {
    // A two-slice task that every slice case aims at; none may change it.
    const std::string task = prepare(port_, slice + 10);
    // A 40 KiB header value pushes the header block past the 32 KiB limit.
    const std::string pad(40 << 10, 'p');
    const std::string first_slice(slice, 's');
    const std::string head = "POST /api/prepare HTTP/1.1\r\nHost: t\r\n";
    const std::string multipart_head = "POST /api/upload HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                       "multipart/form-data; boundary=XyZ\r\n";
    // Status 200 with a nonzero err_no marks a refusal made by the endpoint after the request
    // itself was read.
    const struct {
        const char* name;
        std::string request;
        int status;
        int err_no;
    } cases[] = {
        {"header block over 32 KiB", head + "X-Pad: " + pad + "\r\nContent-Length: 0\r\n\r\n", 431,
         err_header_too_large},
        {"URI over 8 KiB", "POST /api/" + std::string(9000, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n",
         414, err_uri_too_long},
        {"two lengths", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
         err_conflicting_framing},
        {"a length with chunked",
         head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         err_conflicting_framing},
        {"unknown framing", head + "Transfer-Encoding: gzip\r\n\r\n", 400, err_unknown_framing},
        {"compressed body", head + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 415,
         err_compressed_body},
        {"not a form", head + "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd", 415,
         err_not_a_form},
        {"no such endpoint", form_request("/delete", signed_fields()), 404, err_no_such_endpoint},
        {"form over 8 KiB by length", form_request("/prepare", std::string(9000, 'f')), 413,
         err_form_too_large},
        {"form over 8 KiB chunked",
         chunked(head + "Content-Type: application/x-www-form-urlencoded\r\n", 9000), 413,
         err_form_too_large},
        {"body over 11 MiB by length", multipart_head + "Content-Length: 12582912\r\n\r\n", 413,
         err_body_too_large},
        // Well-formed multipart whose epilogue never ends.
        {"body over 11 MiB chunked", chunked(multipart_head, 12 << 20, "--XyZ--\r\n"), 413,
         err_body_too_large},
        {"multipart that is not", chunked(multipart_head, 8192), 400, err_bad_multipart},
        {"file name not UTF-8",
         form_request("/prepare",
                      signed_fields() + "&file_len=1&file_name=%FF%FEa.wav&slice_num=1"),
         200, err_field_not_utf8},
        {"first slice short",
         upload_request(multipart(with(upload_fields(task, "aaaaaaaaaa"), {"content", "x", true}))),
         200, err_slice_wrong_size},
        {"slice as a text field",
         upload_request(multipart(with(upload_fields(task, "aaaaaaaaaa"), {"content", "x"}))), 200,
         err_slice_not_file_part},
        {"slice before its fields",
         upload_request(multipart({{"content", "x", true}, {"app_id", test_appid}})), 200,
         err_slice_before_fields},
        {"slice past the file's end",
         upload_request(multipart(
             with(upload_fields(task, "aaaaaaaaaa"), {"content", first_slice + "more", true}))),
         200, err_slice_too_large},
        {"slice id not letters",
         upload_request(
             multipart(with(upload_fields(task, "aaaa\x01zzzzz"), {"content", "x", true}))),
         200, err_bad_slice_id},
    };
    // Each case runs on its own connection and must come with a nonempty failed message.
    for (const auto& c : cases) {
        const Reply reply = round_trip(port_, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.failed;
        EXPECT_EQ(reply.err_no, c.err_no) << c.name << ": " << reply.failed;
        EXPECT_FALSE(reply.failed.empty()) << c.name;
    }
    // A slice cut off half-way leaves the task as it was.
    {
        // The request is cut at half the body's length, which falls inside the slice content, and
        // then the client hangs up.
        RawClient client(port_);
        const std::string body =
            multipart(with(upload_fields(task, "aaaaaaaaaa"), {"content", first_slice, true}));
        client.send_all(upload_request(body).substr(0, body.size() / 2));
        client.hang_up();
    }
    // The task still takes its right slices.
    for (const auto& [slice_id, bytes] :
         {std::pair<std::string, std::string>{"aaaaaaaaaa", first_slice},
          {"aaaaaaaaab", std::string(10, 't')}}) {
        Reply reply;
        // The cut upload lets go of its task once the service sees the hang-up.
        for (int tries = 0; tries < 50; ++tries) {
            reply = round_trip(port_, upload_request(multipart(with(upload_fields(task, slice_id),
                                                                    {"content", bytes, true}))));
            if (reply.err_no != err_slice_busy)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(reply.err_no, 0) << slice_id << ": " << reply.failed;
    }
    // A merge with err_no 0 completes the check that none of the refused cases changed the task.
    const Reply merged = round_trip(
        port_, form_request("/merge", signed_fields() + "&task_id=" + task + "&file_name=a.wav"));
    EXPECT_EQ(merged.err_no, 0) << merged.failed;
}

// The refusal text must name the limit, "8 KiB", for the form, and say "URI" for the long path.
TEST_F(HostileRequests, TheFormRefusalSaysWhatItsLimitIs) {
    const Reply reply = round_trip(port_, form_request("/prepare", std::string(9000, 'f')));
    EXPECT_NE(reply.failed.find("8 KiB"), std::string::npos) << reply.failed;
    const Reply uri =
        round_trip(port_, "POST /api/" + std::string(9000, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(uri.failed.find("URI"), std::string::npos) << uri.failed;
}

TEST_F(HostileRequests, ATricklingRequestIsCutAtItsDeadline) {
    RawClient trickler(port_);
    const auto started = std::chrono::steady_clock::now();
    // The head never ends, and sending it at 50 ms a byte would take over 12 seconds, so only the
    // service's deadline can answer within the 8-second bound.
    trickler.send_slowly("POST /api/prepare HTTP/1.1\r\nHost: t\r\nX-Slow: " +
                             std::string(200, 'a'),
                         std::chrono::milliseconds(50));
    const Reply reply = trickler.read_reply();
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(reply.err_no, err_request_too_slow);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// Fifty idle connections and one trickling connection are open while a full client job runs.
TEST_F(HostileRequests, AGoodJobStillFinishesBesideIdleAndTricklingConnections) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 50; ++i)
        idle.push_back(std::make_unique<RawClient>(port_));
    std::thread trickle([this] {
        RawClient trickler(port_);
        trickler.send_slowly("POST /api/prepare HTTP/1.1\r\n", std::chrono::milliseconds(100));
    });
    const auto audio = folder_.path() / "talk.mp3";
    // Writes slice + 4321 bytes, so the client uploads two slices.
    std::ofstream(audio, std::ios::binary) << std::string(slice + 4321, 'm');
    // The wait callback sleeps 50 ms instead of the seconds it is asked for, which keeps progress
    // polling quick.
    RequestApi api(
        test_appid, test_secret, audio.string(), service_.api_root(),
        [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    const JobOutcome outcome = api.all_api_request();
    EXPECT_EQ(outcome.kind, JobOutcome::Kind::completed);
    EXPECT_EQ(api.finall_result(outcome.task_id), "First sentence here.第二句。Third one!");
    trickle.join();
}

// A client that sends its whole body before it reads, as most do, must find
// the refusal when it reads, whether the service refused at the head, half-way
// through the body or past the largest body.
TEST_F(HostileRequests, AClientSendingItsWholeBodyFirstReadsTheRefusal) {
    // Prepares a task of exactly two full slices.
    const std::string task = prepare(port_, 2 * slice);
    const std::string whole_slice(slice, 's');
    const std::string multipart_head = "POST /api/upload HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                       "multipart/form-data; boundary=XyZ\r\n";
    const std::string oversized(12 << 20, 'o');
    const struct {
        const char* name;
        std::string request;
        int status;
        int err_no;
    } cases[] = {
        {"a 10 MiB slice out of order",
         upload_request(
             multipart(with(upload_fields(task, "aaaaaaaaab"), {"content", whole_slice, true}))),
         200, err_slice_out_of_order},
        {"a slice past the file's end",
         upload_request(multipart(
             with(upload_fields(task, "aaaaaaaaaa"), {"content", whole_slice + "more", true}))),
         200, err_slice_too_large},
        {"a 10 MiB body to no endpoint",
         "POST /api/delete HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
         "boundary=XyZ\r\nContent-Length: " +
             std::to_string(slice) + "\r\n\r\n" + whole_slice,
         404, err_no_such_endpoint},
        {"a body past the cap by length",
         multipart_head + "Content-Length: " + std::to_string(oversized.size()) + "\r\n\r\n" +
             oversized,
         413, err_body_too_large},
        {"a body past the cap chunked", chunked(multipart_head, 12 << 20, "--XyZ--\r\n"), 413,
         err_body_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        // The whole request must go through before the client reads, so the service has to keep
        // taking bytes after it decides to refuse.
        EXPECT_TRUE(client.send_whole(c.request));
        const Reply reply = client.read_reply();
        EXPECT_EQ(reply.status, c.status) << reply.failed;
        EXPECT_EQ(reply.err_no, c.err_no) << reply.failed;
    }
}

// Past the cap the service stops taking the body: a client that goes on
// sending without end is let go once the lingering time is up.
TEST_F(HostileRequests, AnEndlessBodyPastTheCapIsAnsweredAndLetGo) {
    RawClient client(port_);
    const auto started = std::chrono::steady_clock::now();
    const std::string head = "POST /api/upload HTTP/1.1\r\nHost: t\r\nContent-Type: "
                             "multipart/form-data; boundary=XyZ\r\nContent-Length: 1000000000000"
                             "\r\n\r\n";
    // Announces a 10^12-byte body so that only the body cap, not the framing, can end the request.
    bool sending = client.send_whole(head);
    const std::string piece(1 << 20, 'e');
    // Keeps sending 1 MiB pieces until the service stops taking them or four lingering periods
    // have passed.
    while (sending && std::chrono::steady_clock::now() - started < 4 * linger_after_refusal)
        sending = client.send_whole(piece);
    EXPECT_FALSE(sending);
    // The service must have dropped the client within two lingering periods.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * linger_after_refusal);
}

} // namespace
