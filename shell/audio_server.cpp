#include "audio_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* loopback_host = "127.0.0.1";
// The media element opens a connection or two per recording; a page never needs more.
constexpr unsigned most_connections = 16;
constexpr unsigned idle_cutoff_seconds = 30;

// An open file, closed unless handed on.
class OwnedFd {
  public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The file the reply names, opened and still of the size the gate checked;
// nothing when it changed in between.
OwnedFd open_checked(const AudioReply& reply) {
    OwnedFd file(::open(reply.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != reply.total)
        return OwnedFd(-1);
    return file;
}

MHD_Response* stretch_response(const AudioReply& reply) {
    if (!reply.served())
        return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    OwnedFd file = open_checked(reply);
    if (file.get() < 0)
        return nullptr;
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(
        static_cast<std::uint64_t>(reply.length), file.get(),
        static_cast<std::uint64_t>(reply.first));
    if (response)
        file.release(); // the response closes it
    return response;
}

MHD_Result send_status(MHD_Connection* connection, unsigned status) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result send_reply(MHD_Connection* connection, const AudioReply& reply) {
    MHD_Response* response = stretch_response(reply);
    if (!response)
        return send_status(connection, MHD_HTTP_NOT_FOUND);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    // The file may change between plays; the gate, not a cache, decides each time.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (reply.status != MHD_HTTP_OK)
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

MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char*, std::size_t* upload_size, void** context) {
    const auto* server = static_cast<const AudioServer*>(self);
    // A body, should one come, is read and dropped before the answer.
    if (*context == nullptr) {
        *context = connection;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return send_status(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
    if (!server->answers_host(header(connection, MHD_HTTP_HEADER_HOST)))
        return send_status(connection, MHD_HTTP_NOT_FOUND);
    try {
        return send_reply(connection,
                          server->gate().answer(url, header(connection, MHD_HTTP_HEADER_RANGE)));
    } catch (const std::exception&) {
        return send_status(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
}

// Addresses hold no escapes; one that does is taken as it came, and so
// matches none, rather than being decoded into another.
std::size_t keep_escapes(void*, MHD_Connection*, char* text) {
    return std::strlen(text);
}

} // namespace

AudioServer::AudioServer(const AudioGate& gate) : gate_(gate) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    ::inet_pton(AF_INET, loopback_host, &address.sin_addr);
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
        nullptr, on_request, const_cast<AudioServer*>(this), MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_CONNECTION_LIMIT, most_connections, MHD_OPTION_CONNECTION_TIMEOUT,
        idle_cutoff_seconds, MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_END);
    if (!daemon_)
        throw std::runtime_error("the audio server cannot listen");
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = bound ? bound->port : 0;
    if (port_ == 0) {
        MHD_stop_daemon(daemon_);
        throw std::runtime_error("the audio server has no port");
    }
}

AudioServer::~AudioServer() {
    MHD_stop_daemon(daemon_);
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
