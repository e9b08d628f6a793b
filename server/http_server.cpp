/*
 * Serves HTTP through libmicrohttpd's internal epoll thread pool and adds a whole-request deadline
 * on top of the library's idle cut. Each connection has a Connection record in connections_, which
 * is shared with the watch loop under mutex_. on_connection adds and removes records, claim marks
 * a request as in, on_completed restarts the clock, and watch_deadlines cuts overdue or
 * finished-lingering connections; it runs on serve's thread until stop. An Exchange carries each
 * request's EndpointRequest through the library's calls: open_request passes the head to begin,
 * take_body feeds body pieces to take, and finish_request calls finish and queues the reply.
 */
#include "http_server.h"

#include "endpoint_request.h"
#include "listen_socket.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <microhttpd.h>
#include <netdb.h>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace ruvasto_service {

using Clock = std::chrono::steady_clock;

struct HttpServer::Connection {
    int fd = -1;
    // The time from which the deadline counts: the connection's opening, or the end of its last
    // request.
    Clock::time_point ready_since = Clock::now();
    // Set by claim once a request is whole, so the watch leaves the connection alone while a
    // handler runs.
    bool request_in = false;
    bool cut = false;
    // Set while a refusal already sent lingers; the watch cuts it then.
    std::optional<Clock::time_point> linger_until;
};

struct HttpServer::Exchange {
    // Null once a refusal is set; take_body and finish_request touch it only while no refusal is
    // set.
    std::unique_ptr<EndpointRequest> request;
    // The answer to a request refused before its body ended, given once it has.
    std::optional<EndpointReply> refusal;
    std::size_t body_bytes = 0;
    // The refusal is on the wire; what still arrives is dropped.
    bool lingering = false;
};

namespace {

constexpr auto watch_period = std::chrono::milliseconds(200);

struct HeadReader {
    RequestHead head;
};

// Each header counts as its name, its value and four bytes for ": " and CRLF. Content-Length and
// Transfer-Encoding keep every copy so that repeats show; Content-Type and Content-Encoding keep
// the last copy.
MHD_Result read_header(void* reader, MHD_ValueKind, const char* name, const char* value) {
    RequestHead& head = static_cast<HeadReader*>(reader)->head;
    const std::string text = value ? value : "";
    head.header_bytes += std::strlen(name) + text.size() + 4;
    if (strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0)
        head.content_lengths.push_back(text);
    else if (strcasecmp(name, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0)
        head.transfer_encodings.push_back(text);
    else if (strcasecmp(name, MHD_HTTP_HEADER_CONTENT_TYPE) == 0)
        head.content_type = text;
    else if (strcasecmp(name, MHD_HTTP_HEADER_CONTENT_ENCODING) == 0)
        head.content_encoding = text;
    return MHD_YES;
}

MHD_Result count_query(void* reader, MHD_ValueKind, const char* name, const char* value) {
    RequestHead& head = static_cast<HeadReader*>(reader)->head;
    // Appends one "?" per byte of name and value plus two for the separators. For "?a=bc" that is
    // 1 + 2 + 2 = 5, its own length, without keeping its text.
    head.uri += std::string(std::strlen(name) + (value ? std::strlen(value) : 0) + 2, '?');
    return MHD_YES;
}

RequestHead read_head(MHD_Connection* connection, const char* url, const char* method) {
    HeadReader reader;
    reader.head.method = method;
    reader.head.uri = url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, read_header, &reader);
    // The query only counts towards the URI's length; no endpoint has one.
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, count_query, &reader);
    return reader.head;
}

MHD_Result queue_reply(MHD_Connection* connection, const EndpointReply& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "application/json; charset=utf-8");
    if (reply.close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
    return queued;
}

// The library queues no reply once a body has begun to arrive, so a refusal
// then goes straight onto the socket, and the connection ends after it.
void send_directly(int fd, const EndpointReply& reply) {
    const std::string text =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + MHD_get_reason_phrase_for(reply.status) +
        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    // A refusal is a few hundred bytes: the socket's buffer takes it whole.
    [[maybe_unused]] const ssize_t sent =
        send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Only the write side closes, so the client sees the reply end while the rest of its body can
    // still be read and dropped.
    shutdown(fd, SHUT_WR);
}

int connection_fd(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

HttpServer::Connection* connection_state(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpServer::Connection*>(info->socket_context) : nullptr;
}

template <typename Step> EndpointReply guarded(const char* where, Step step) {
    try {
        return step();
    } catch (const std::exception& fault) {
        return fault_reply(where, fault);
    }
}

} // namespace

HttpServer::HttpServer(EndpointHandlers& handlers, std::chrono::milliseconds deadline)
    : handlers_(handlers), deadline_(deadline) {}

HttpServer::~HttpServer() {
    stop();
    // daemon_ is non-null here only if serve started the daemon and has not reached its end.
    // listen_fd_ is open only if bind ran and serve never handed the socket over.
    if (daemon_)
        MHD_stop_daemon(daemon_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

int HttpServer::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string failure = "cannot listen on " + host + ":" + std::to_string(port);
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        throw std::runtime_error(failure);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          found->ai_protocol);
    if (fd < 0)
        throw std::runtime_error(failure);
    refuse_shared_port(fd);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        throw std::runtime_error(failure);
    }
    listen_fd_ = fd;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void HttpServer::serve() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        daemon_ = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr,
            &HttpServer::on_request, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_,
            MHD_OPTION_THREAD_POOL_SIZE, http_threads, MHD_OPTION_CONNECTION_LIMIT,
            most_connections + connections_told_full, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            connection_memory_bytes, MHD_OPTION_CONNECTION_TIMEOUT, idle_cutoff_seconds,
            MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::on_completed, this,
            MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::on_connection, this, MHD_OPTION_END);
        if (!daemon_)
            throw std::runtime_error("the service stopped answering calls");
        listen_fd_ = -1; // the library closes it
    }
    watch_deadlines();
    MHD_Daemon* daemon = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Taking the daemon out under the lock makes serving() false and keeps the destructor from
        // stopping it a second time.
        std::swap(daemon, daemon_);
    }
    // Closing connections calls back into on_connection, which takes the lock.
    MHD_stop_daemon(daemon);
}

bool HttpServer::serving() const {
    std::lock_guard lock(mutex_);
    return daemon_ != nullptr && !stopping_;
}

void HttpServer::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

void HttpServer::watch_deadlines() {
    const EndpointReply too_slow = json_reply(
        408, refused_reply({err_request_too_slow, "the request did not arrive in time"}), true);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, watch_period);
        const auto now = Clock::now();
        for (Connection& connection : connections_) {
            if (connection.cut)
                continue;
            if (connection.linger_until) {
                if (now >= *connection.linger_until) {
                    // shutdown rather than close, since the descriptor stays the library's to
                    // close.
                    shutdown(connection.fd, SHUT_RDWR);
                    connection.cut = true;
                }
                continue;
            }
            // The deadline covers head and body together, from ready_since to claim. With a 60 s
            // deadline, a connection opened at t = 0 that is still sending at 60.1 s gets the 408
            // at the next tick, within watch_period.
            if (connection.request_in || now - connection.ready_since < deadline_)
                continue;
            // A trickle of bytes keeps the library's idle cut away; this one counts them not.
            send_directly(connection.fd, too_slow);
            shutdown(connection.fd, SHUT_RDWR);
            // Keeps the watch from sending twice and makes claim refuse any later reply.
            connection.cut = true;
        }
    }
}

void HttpServer::on_connection(void* server, MHD_Connection* connection, void** socket_context,
                               MHD_ConnectionNotificationCode event) {
    auto& self = *static_cast<HttpServer*>(server);
    std::lock_guard lock(self.mutex_);
    if (event == MHD_CONNECTION_NOTIFY_STARTED) {
        // std::list keeps each record at one address while others come and go, so the pointer
        // stored as socket_context stays valid until its own removal.
        self.connections_.emplace_back();
        self.connections_.back().fd = connection_fd(connection);
        *socket_context = &self.connections_.back();
        return;
    }
    auto* closed = static_cast<Connection*>(*socket_context);
    self.connections_.remove_if([closed](const Connection& c) { return &c == closed; });
}

void HttpServer::on_completed(void* server, MHD_Connection* connection, void** request_context,
                              MHD_RequestTerminationCode) {
    // Frees the exchange, and any request it still holds, however the request ended.
    delete static_cast<Exchange*>(*request_context);
    *request_context = nullptr;
    auto& self = *static_cast<HttpServer*>(server);
    std::lock_guard lock(self.mutex_);
    if (Connection* state = connection_state(connection)) {
        // A keep-alive connection gets a full deadline again for its next request.
        state->ready_since = Clock::now();
        state->request_in = false;
    }
}

// The check and the flag share mutex_ with the watch, so a request reply and a 408 never both go
// to one connection.
bool HttpServer::claim(MHD_Connection* connection) {
    std::lock_guard lock(mutex_);
    Connection* state = connection_state(connection);
    if (!state || state->cut)
        return false;
    state->request_in = true;
    return true;
}

MHD_Result HttpServer::on_request(void* server, MHD_Connection* connection, const char* url,
                                  const char* method, const char*, const char* upload_data,
                                  std::size_t* upload_size, void** request_context) {
    auto& self = *static_cast<HttpServer*>(server);
    // The library calls first with the head alone, then once per body piece, then once more with
    // no data to ask for the reply.
    if (!*request_context) {
        auto* exchange = new Exchange;
        *request_context = exchange;
        return self.open_request(connection, url, method, *exchange);
    }
    auto& exchange = *static_cast<Exchange*>(*request_context);
    if (*upload_size != 0) {
        const std::string_view piece(upload_data, *upload_size);
        *upload_size = 0;
        return self.take_body(connection, exchange, piece);
    }
    return self.finish_request(connection, exchange);
}

MHD_Result HttpServer::open_request(MHD_Connection* connection, const char* url, const char* method,
                                    Exchange& exchange) {
    const RequestHead head = read_head(connection, url, method);
    {
        std::lock_guard lock(mutex_);
        // Connections past most_connections, up to connections_told_full of them, reach here and
        // get 503 before any handler runs.
        if (connections_.size() > most_connections) {
            const EndpointReply full =
                refused_request(503, {err_too_many_connections, "too many connections"});
            return queue_reply(connection, full);
        }
    }
    exchange.request = std::make_unique<EndpointRequest>(handlers_);
    std::optional<EndpointReply> refused;
    try {
        refused = exchange.request->begin(head);
    } catch (const std::exception& fault) {
        refused = fault_reply("a request head", fault);
    }
    if (!refused)
        return MHD_YES;
    exchange.request.reset();
    // Where the body's end cannot be told, or there is none, the answer goes now.
    const std::optional<std::size_t> length = declared_body_length(head);
    // With neither a positive Content-Length nor a Transfer-Encoding, nothing follows and the
    // refusal is queued at once. The same holds when the framing is unsound, since the body's end
    // cannot be found.
    const bool body_follows = (length && *length > 0) || !head.transfer_encodings.empty();
    if (!has_sound_framing(head) || !body_follows)
        return claim(connection) ? queue_reply(connection, *refused) : MHD_NO;
    // Otherwise the body is read to its end and the refusal is answered in finish_request. A
    // declared length above largest_request_body makes the exchange linger at once instead.
    exchange.refusal = std::move(refused);
    if (length && *length > largest_request_body)
        start_lingering(connection, exchange);
    return MHD_YES;
}

void HttpServer::start_lingering(MHD_Connection* connection, Exchange& exchange) {
    {
        std::lock_guard lock(mutex_);
        if (Connection* state = connection_state(connection))
            state->linger_until = Clock::now() + linger_after_refusal;
    }
    exchange.lingering = true;
    send_directly(connection_fd(connection), *exchange.refusal);
}

MHD_Result HttpServer::take_body(MHD_Connection* connection, Exchange& exchange,
                                 std::string_view piece) {
    // A chunked body declares no length, so this running count is the only way it can trigger
    // lingering.
    exchange.body_bytes += piece.size();
    if (exchange.lingering)
        return MHD_YES;
    // Once refused, later pieces are only counted and dropped. A request refused at 1 KB of a body
    // within largest_request_body has the rest read and gets the refusal at its end.
    if (!exchange.refusal) {
        try {
            exchange.refusal = exchange.request->take(piece);
        } catch (const std::exception& fault) {
            exchange.refusal = fault_reply("a request body", fault);
        }
        if (!exchange.refusal)
            return MHD_YES;
        // Whatever the request held (a slice's writer, its task) goes now, not at the end.
        exchange.request.reset();
    }
    if (exchange.body_bytes > largest_request_body)
        start_lingering(connection, exchange);
    return MHD_YES;
}

MHD_Result HttpServer::finish_request(MHD_Connection* connection, Exchange& exchange) {
    // The refusal went out already; the body is all in, so closing resets nothing.
    if (exchange.lingering || !claim(connection))
        return MHD_NO;
    if (exchange.refusal)
        return queue_reply(connection, *exchange.refusal);
    const EndpointReply reply = guarded("a request", [&] { return exchange.request->finish(); });
    return queue_reply(connection, reply);
}

} // namespace ruvasto_service
