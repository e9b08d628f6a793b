/*
 * Runs the transcription service on cpp-httplib. The constructor builds engine, store, workers,
 * hourly clean-up and the API object, then sets the server's limits, error replies and five POST
 * routes. Each route calls one ServiceApi member and sends its JSON reply. Thrown faults become
 * JSON refusals: 507 for a full disk, 500 otherwise. New task ids go from the API through enqueue
 * to the worker pool, and bind must come before serve.
 */
#include "transcription_service.h"

#include "console_log.h"
#include "listen_socket.h"
#include "recognition_job.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace {

// Seconds since the Unix epoch by the system clock; handed to the API as its clock.
std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void send_json(httplib::Response& response, const nlohmann::json& reply) {
    // Compact output with non-ASCII left as UTF-8; the replace handler substitutes invalid UTF-8
    // in strings instead of throwing while dumping.
    response.set_content(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json; charset=utf-8");
}

// Turns a status into the code and message of a refusal; any status not listed, such as 500, falls
// to err_internal.
Verdict http_failure(int status) {
    switch (status) {
    case 413:
        return {err_body_too_large, "the request body is larger than 11 MiB"};
    case 404:
        return {err_no_such_endpoint, "no such endpoint"};
    case 400:
        return {err_bad_request, "the request could not be read"};
    case 415:
        return {err_compressed_body, "compressed request bodies are not accepted"};
    case 507:
        return {err_no_space, "no space"};
    default:
        return {err_internal, "the service failed to answer"};
    }
}

// The HTTP library inflates a compressed body before it checks the body's
// size, so a small upload could fill the memory before any signature check.
httplib::Server::HandlerResponse refuse_compressed_body(const httplib::Request& request,
                                                        httplib::Response& response) {
    // A missing header or "identity" means the body arrives as sent; any other value, such as
    // gzip, is refused with 415 before routing.
    const std::string encoding = request.get_header_value("Content-Encoding");
    if (encoding.empty() || encoding == "identity")
        return httplib::Server::HandlerResponse::Unhandled;
    response.status = 415;
    // The body is left unread, so the connection cannot carry another call.
    response.set_header("Connection", "close");
    send_json(response, refused_reply(http_failure(response.status)));
    return httplib::Server::HandlerResponse::Handled;
}

} // namespace

TranscriptionService::TranscriptionService(ServiceSetup setup)
    : engine_(std::move(setup.engine)), store_(setup.data_dir, std::move(setup.store_rules)),
      workers_(setup.recognition_workers), clean_up_(clean_up_interval,
                                                     [this] {
                                                         store_.save_pending();
                                                         store_.clean_up();
                                                     }),
      api_(
          std::move(setup.credentials), store_,
          [this](const std::string& task_id) { enqueue(task_id); }, unix_now) {
    configure_server();
}

void TranscriptionService::resume() {
    for (const auto& line : store_.opening_notes())
        log_line(line);
    for (const auto& task_id : store_.tasks_to_recognise()) {
        log_line("task " + task_id + " queued again");
        enqueue(task_id);
    }
}

void TranscriptionService::configure_server() {
    server_.set_socket_options(refuse_shared_port);
    // Each server gets a thread pool of http_threads threads for its connections.
    server_.new_task_queue = [] { return new httplib::ThreadPool(http_threads); };
    server_.set_keep_alive_max_count(requests_per_connection);
    server_.set_keep_alive_timeout(idle_cutoff_seconds);
    // Small replies would otherwise wait for the client's delayed ACK.
    server_.set_tcp_nodelay(true);
    server_.set_read_timeout(idle_cutoff_seconds, 0);
    server_.set_write_timeout(idle_cutoff_seconds, 0);
    // Bodies above 11 MiB get status 413 from the library, which the error handler turns into a
    // JSON refusal.
    server_.set_payload_max_length(largest_request_body);
    server_.set_pre_routing_handler(refuse_compressed_body);
    // Gives failures the library reports itself, such as 404 for a path with no route, the same
    // JSON refusal shape the routes use.
    server_.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        send_json(response, refused_reply(http_failure(response.status)));
    });
    route("/api/prepare", &ServiceApi::prepare);
    route("/api/upload", &ServiceApi::upload);
    route("/api/merge", &ServiceApi::merge);
    route("/api/getProgress", &ServiceApi::get_progress);
    route("/api/getResult", &ServiceApi::get_result);
}

void TranscriptionService::route(const char* path,
                                 nlohmann::json (ServiceApi::*endpoint)(const httplib::Request&)) {
    // Every route answers POST only; path is captured as a pointer, which holds because each
    // caller passes a string literal.
    server_.Post(
        path, [this, path, endpoint](const httplib::Request& request, httplib::Response& response) {
            try {
                send_json(response, (api_.*endpoint)(request));
            } catch (const std::system_error& e) {
                log_line(std::string("fault on ") + path + ": " + e.what());
                // Comparing with std::errc matches a no-space error by its condition, so a full
                // disk reports 507 rather than 500.
                response.status = e.code() == std::errc::no_space_on_device ? 507 : 500;
                send_json(response, refused_reply(http_failure(response.status)));
            } catch (const std::exception& e) {
                log_line(std::string("fault on ") + path + ": " + e.what());
                response.status = 500;
                send_json(response, refused_reply(http_failure(500)));
            }
        });
}

void TranscriptionService::enqueue(const std::string& task_id) {
    workers_.submit([this, task_id] { recognise_task(store_, engine_, task_id); });
}

int TranscriptionService::bind(const std::string& host, int port) {
    // bind_to_any_port gives the chosen port or -1, bind_to_port only a bool, mapped here to the
    // port or -1; with port 0 the system picks one, say 40123, which is returned.
    const int bound =
        port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (bound < 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    return bound;
}

void TranscriptionService::serve() {
    // Blocks in the library's accept loop; a false return is turned into an exception.
    if (!server_.listen_after_bind())
        throw std::runtime_error("the service stopped answering calls");
}
