#include "audio_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* loopback_host = "127.0.0.1";
// The media element opens a connection or two per recording; a page never
// needs more connections that carry the token than this.
constexpr unsigned most_kept = 16;
// Connections whose request has not been read yet. Past this the oldest of
// them goes, so clients that send nothing cannot keep a new one out.
constexpr unsigned most_waiting = 32;
// Room for the connections ended but not yet closed while a crowd comes in.
constexpr unsigned most_connections = most_kept + 2 * most_waiting;
// From a connection's start, or the end of its last answer, to the end of its
// next request's headers.
constexpr auto header_limit = std::chrono::seconds(5);
// No byte either way for this long and the connection is closed.
constexpr unsigned idle_limit_seconds = 5;

} // namespace

struct AudioServer::Watch {
    struct Open {
        int fd = -1;
        Clock::time_point since;
        std::optional<Clock::time_point> deadline;
        bool kept = false;  // its last request carried the token
        bool ended = false; // shut down, waiting for the server to close it
    };

    explicit Watch(const AudioServer& server) : server(server) {}

    void started(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const Clock::time_point now = Clock::now();
        open[connection] = Open{info ? info->connect_fd : -1, now, now + header_limit};
        if (waiting() > most_waiting)
            end_oldest_waiting();
    }

    void closed(MHD_Connection* connection) { open.erase(connection); }

    // A request's headers are in: with the token the connection takes a kept
    // place, if one is free; without it, it ends once answered.
    bool admit(MHD_Connection* connection, bool with_token) {
        Open& entry = open[connection];
        entry.deadline.reset();
        if (with_token && (entry.kept || kept() < most_kept)) {
            entry.kept = true;
            return true;
        }
        entry.kept = false;
        return false;
    }

    // Its answer is sent: the next request's headers have their own time.
    void answered(MHD_Connection* connection) {
        const auto entry = open.find(connection);
        if (entry != open.end())
            entry->second.deadline = Clock::now() + header_limit;
    }

    void end_late(Clock::time_point now) {
        for (auto& [connection, entry] : open) {
            if (entry.deadline && *entry.deadline <= now)
                end(entry);
        }
    }

    // Milliseconds to the next deadline, or nothing when none is set.
    std::optional<int> next_deadline(Clock::time_point now) const {
        std::optional<Clock::time_point> first;
        for (const auto& [connection, entry] : open) {
            if (entry.deadline && !entry.ended && (!first || *entry.deadline < *first))
                first = entry.deadline;
        }
        if (!first)
            return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

    const AudioServer& server;
    std::unordered_map<MHD_Connection*, Open> open;

  private:
    unsigned count(bool kept_ones) const {
        return static_cast<unsigned>(std::count_if(open.begin(), open.end(), [&](const auto& e) {
            return !e.second.ended && e.second.kept == kept_ones;
        }));
    }
    unsigned waiting() const { return count(false); }
    unsigned kept() const { return count(true); }

    void end_oldest_waiting() {
        Open* oldest = nullptr;
        for (auto& [connection, entry] : open) {
            if (!entry.ended && !entry.kept && (!oldest || entry.since < oldest->since))
                oldest = &entry;
        }
        if (oldest)
            end(*oldest);
    }

    // The server sees the end on its next pass and closes the connection
    // itself, so the descriptor stays its own until then.
    static void end(Open& entry) {
        if (entry.ended || entry.fd < 0)
            return;
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.ended = true;
        entry.deadline.reset();
    }
};

namespace {

MHD_Response* stretch_response(AudioReply& reply) {
    if (!reply.served())
        return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(
        static_cast<std::uint64_t>(reply.length), reply.file.get(),
        static_cast<std::uint64_t>(reply.first));
    if (response)
        reply.file.release(); // the response closes it
    return response;
}

// A refusal ends its connection once sent.
MHD_Result refuse(MHD_Connection* connection, unsigned status) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result send_reply(MHD_Connection* connection, AudioReply reply) {
    MHD_Response* response = stretch_response(reply);
    if (!response)
        return refuse(connection, MHD_HTTP_NOT_FOUND);
    if (reply.status == MHD_HTTP_NOT_FOUND)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    // The file may change between plays; the gate, not a cache, decides each time.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (reply.status != MHD_HTTP_OK && reply.status != MHD_HTTP_NOT_FOUND)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                reply.content_range().c_str());
    if (reply.served())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

const char* header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

bool is_get_or_head(const char* method) {
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
           std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

MHD_Result on_request(void* watched, MHD_Connection* connection, const char* url,
                      const char* method, const char*, const char*, std::size_t* upload_size,
                      void** context) {
    auto& watch = *static_cast<AudioServer::Watch*>(watched);
    const AudioServer& server = watch.server;
    if (*context == nullptr) {
        // The headers are in. Only a request of this run's page, for this
        // host, keeps its connection; every other is answered at once.
        *context = connection;
        const bool ours = server.answers_host(header(connection, MHD_HTTP_HEADER_HOST)) &&
                          server.gate().carries_token(url);
        if (!watch.admit(connection, ours))
            return refuse(connection, ours ? MHD_HTTP_SERVICE_UNAVAILABLE : MHD_HTTP_NOT_FOUND);
        if (!is_get_or_head(method))
            return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
        return MHD_YES;
    }
    // A body, should one come, is read and dropped before the answer.
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    try {
        return send_reply(connection,
                          server.gate().answer(url, header(connection, MHD_HTTP_HEADER_RANGE)));
    } catch (const std::exception&) {
        return refuse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
}

void on_connection(void* watched, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
    auto& watch = *static_cast<AudioServer::Watch*>(watched);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        watch.started(connection);
    else
        watch.closed(connection);
}

void on_answered(void* watched, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<AudioServer::Watch*>(watched)->answered(connection);
}

// Addresses hold no escapes; one that does is taken as it came, and so
// matches none, rather than being decoded into another.
std::size_t keep_escapes(void*, MHD_Connection*, char* text) {
    return std::strlen(text);
}

} // namespace

AudioServer::AudioServer(const AudioGate& gate)
    : gate_(gate), watch_(std::make_unique<Watch>(*this)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid())
        throw std::runtime_error("the audio server has no way to stop");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    ::inet_pton(AF_INET, loopback_host, &address.sin_addr);
    // No thread of the library's own: serve() runs it, so that its own
    // deadlines and the library's are kept on the one thread.
    daemon_ = MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, on_request, watch_.get(),
                               MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT,
                               most_connections, MHD_OPTION_CONNECTION_TIMEOUT, idle_limit_seconds,
                               MHD_OPTION_NOTIFY_CONNECTION, on_connection, watch_.get(),
                               MHD_OPTION_NOTIFY_COMPLETED, on_answered, watch_.get(),
                               MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_END);
    if (!daemon_)
        throw std::runtime_error("the audio server cannot listen");
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = bound ? bound->port : 0;
    const MHD_DaemonInfo* polled = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    events_ = polled ? polled->epoll_fd : -1;
    if (port_ == 0 || events_ < 0) {
        MHD_stop_daemon(daemon_);
        throw std::runtime_error("the audio server has no port to wait on");
    }
    thread_ = std::thread([this] { serve(); });
}

AudioServer::~AudioServer() {
    stopping_ = true;
    const std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // The counter is full: a wake is already waiting.
    }
    thread_.join();
    // No thread of its own to wait for: every connection is closed here and now.
    MHD_stop_daemon(daemon_);
}

void AudioServer::serve() {
    while (!stopping_) {
        int wait_ms = -1;
        MHD_UNSIGNED_LONG_LONG library_ms = 0;
        if (MHD_get_timeout(daemon_, &library_ms) == MHD_YES)
            wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(library_ms, INT_MAX));
        if (const std::optional<int> ours = watch_->next_deadline(Clock::now()))
            wait_ms = wait_ms < 0 ? *ours : std::min(wait_ms, *ours);
        pollfd watched[] = {{events_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        ::poll(watched, 2, wait_ms);
        if (stopping_)
            break;
        MHD_run(daemon_);
        watch_->end_late(Clock::now());
    }
}

std::string AudioServer::origin() const {
    return std::string("http://") + loopback_host + ":" + std::to_string(port_);
}

std::optional<std::string> AudioServer::address(long long job_id) const {
    std::optional<std::string> path = gate_.address_path(job_id);
    if (!path)
        return std::nullopt;
    return origin() + *path;
}

bool AudioServer::answers_host(const std::string& host) const {
    return host == std::string(loopback_host) + ":" + std::to_string(port_);
}
