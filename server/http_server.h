#pragma once

#include "endpoint_handlers.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <microhttpd.h>
#include <mutex>
#include <string>

namespace ruvasto_service {

// Threads that poll the connections and run the handlers; a connection
// waiting for bytes holds none of them.
inline constexpr unsigned http_threads = 4;
inline constexpr unsigned most_connections = 1000;
// Connections past the cap are still taken in, only to be told so.
inline constexpr unsigned connections_told_full = 24;
// The library keeps a connection's header block and read buffer in this much.
inline constexpr std::size_t connection_memory_bytes = 128 << 10;
// A connection that sends nothing for this long is closed.
inline constexpr unsigned idle_cutoff_seconds = 30;
// From the moment a connection may send a request, all of it must be in by then.
inline constexpr std::chrono::milliseconds request_deadline = std::chrono::seconds(60);
// A request refused while its body arrives is read to its end, up to the
// largest body, and then answered, so a client that sends first and reads
// after sees the refusal. Past that the refusal goes out at once and the rest
// is read and dropped for this long (a lingering close), so that closing with
// unread bytes does not reset the connection under the answer.
inline constexpr std::chrono::milliseconds linger_after_refusal = std::chrono::seconds(5);

// The service's HTTP side over an event-driven library: an EndpointRequest per
// call, fed the body as it arrives, and a watch that cuts what is overdue.
class HttpServer {
  public:
    HttpServer(EndpointHandlers& handlers, std::chrono::milliseconds deadline);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Port 0 picks a free one. Returns the port; throws when it cannot listen.
    int bind(const std::string& host, int port);
    // Answers calls until stop(); throws when it cannot start.
    void serve();
    bool serving() const;
    // Safe from any thread.
    void stop();

    struct Connection;
    struct Exchange;

  private:
    static MHD_Result on_request(void* server, MHD_Connection* connection, const char* url,
                                 const char* method, const char* version, const char* upload_data,
                                 std::size_t* upload_size, void** request_context);
    static void on_completed(void* server, MHD_Connection* connection, void** request_context,
                             MHD_RequestTerminationCode reason);
    static void on_connection(void* server, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode event);

    MHD_Result open_request(MHD_Connection* connection, const char* url, const char* method,
                            Exchange& exchange);
    MHD_Result take_body(MHD_Connection* connection, Exchange& exchange, std::string_view piece);
    MHD_Result finish_request(MHD_Connection* connection, Exchange& exchange);
    // Marks the request as in, unless the watch has cut it already.
    bool claim(MHD_Connection* connection);
    // Sends the refusal now and reads on only until the client is done or the linger ends.
    void start_lingering(MHD_Connection* connection, Exchange& exchange);
    void watch_deadlines();

    EndpointHandlers& handlers_;
    std::chrono::milliseconds deadline_;
    int listen_fd_ = -1;
    MHD_Daemon* daemon_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::list<Connection> connections_;
};

} // namespace ruvasto_service
