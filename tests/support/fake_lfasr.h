#pragma once

// A scripted stand-in for the transcription service on an ephemeral loopback
// port. It speaks plain HTTP/1.1 over raw sockets so that tests see every
// request's bytes exactly as the client sent them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct RecordedRequest {
    std::string method;
    std::string path;                           // e.g. "/api/prepare"
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    int connection = 0; // which accepted connection carried it, from 1
};

struct ScriptedReply {
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool hang_up = false; // close the connection instead of answering
    bool endless = false; // repeat the body, with no length, until the client goes
    // Sends the body a few bytes at a time with this pause between, as a
    // service that trickles just enough to stay under any stall rule.
    std::chrono::milliseconds drip{0};
    int status = 200;
    bool reset = false; // drop the connection with a reset instead of answering
    // After answering (or, with hang_up, instead), refuse every connection
    // until FakeLfasr::listen_again.
    bool stop_listening = false;
};

// A proxy's answer for a service behind it that is down: 502 with an HTML page.
ScriptedReply bad_gateway_reply();

// Replies in the service's shape.
ScriptedReply ok_reply(const std::string& data);
ScriptedReply refused_reply(int ok = -1, const std::string& failed = "refused");
ScriptedReply progress_reply(int status, int err_no = 0, const std::string& failed = "");
// A result reply whose data is the compact JSON text of sentences with these onebest texts.
ScriptedReply result_reply(const std::vector<std::string>& onebest);

// JSON text of `levels` arrays, each inside the one before: "[[[...]]]".
std::string nested_arrays(std::size_t levels);
// An accepted reply whose data is `data` and which carries `extra` as a member "extra".
ScriptedReply ok_reply_with(const std::string& data, const std::string& extra_json);

// Form fields of a URL-encoded body, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body);

// One part of a multipart body: its header lines as sent and its bytes.
struct MultipartPart {
    std::vector<std::string> header_lines;
    std::string content;
};
// Splits a multipart body by the boundary that the content type declares.
std::vector<MultipartPart> parse_multipart(const std::string& content_type,
                                           const std::string& body);

class FakeLfasr {
  public:
    using Responder = std::function<ScriptedReply(const RecordedRequest&)>;

    FakeLfasr();
    FakeLfasr(const FakeLfasr&) = delete;
    FakeLfasr& operator=(const FakeLfasr&) = delete;
    ~FakeLfasr();

    int port() const { return port_; }
    std::string api_root() const;

    // Answers calls to an endpoint such as "/prepare".
    void on(const std::string& endpoint, Responder responder);
    // Answers with these replies in turn; the last one repeats.
    void script(const std::string& endpoint, std::vector<ScriptedReply> replies);
    // A whole job: a task id, `unfinished` progress answers before status 9, a result.
    void script_whole_job(const std::string& task_id, int unfinished,
                          const std::vector<std::string>& onebest);

    // Connections are refused from now on, and those open are dropped, as
    // when the service is down; listen_again takes them on the same port again.
    void stop_listening();
    void listen_again();
    bool listening() const;

    // Reads request bodies slowly, a pause after each chunk, as a slow link would.
    void pace_reads(std::chrono::milliseconds pause);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;
    int connections() const;

  private:
    void accept_loop();
    void serve(int fd, int connection);
    void send_endless(int fd, const ScriptedReply& reply);
    void send_dripping(int fd, const ScriptedReply& reply);
    ScriptedReply answer(const RecordedRequest& request);
    bool wait_unless_stopping(std::chrono::milliseconds delay);

    void open_listener();

    int listen_fd_ = -1;
    bool listening_ = true;
    int port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::map<std::string, Responder> responders_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> connection_fds_;
    std::vector<std::thread> connection_threads_;
    int connection_count_ = 0;
    std::chrono::milliseconds read_pause_{0};
    std::thread acceptor_;
};
