// Hostile and busy clients for the service's hardening benchmark; every mode
// stops by itself within a bounded count and time, and talks to loopback only.
// Usage:
//   hardening_driver hold PORT IDLE TRICKLE SECONDS   idle and trickling connections
//   hardening_driver job API_ROOT APPID SECRET FILE N  N parallel jobs: "ok K seconds S"
//   hardening_driver chunked PORT BYTES                an unsigned chunked upload body
//   hardening_driver headers PORT COUNT                a request of COUNT "a:b" headers
//   hardening_driver endless PORT_FILE SECONDS BYTES   a server whose reply never ends
//   hardening_driver client API_ROOT FILE              one job against it: "peak_rss_kib K"
#include "transer_api.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Wait used by each job's client in place of the interval it asks for, so the jobs mode measures
// the service rather than the client's sleeping.
constexpr auto quick_poll = std::chrono::milliseconds(100);
// Largest piece handed to one send call, 64 KiB.
constexpr std::size_t send_piece = 64 << 10;

// Owns one descriptor and closes it when destroyed; it is move-only, and a moved-from Socket holds
// -1 so the descriptor is closed once.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Socket connect_to(int port) {
    // If socket() fails, the -1 it returns makes connect fail too, so both failures end in the
    // same exception.
    Socket socket_(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    if (connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    return socket_;
}

// A zero timeout makes this a non-blocking check for a waiting reply or close.
bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// Sends until done, refused (the service answered) or cut.
void send_until_answered(int fd, const std::string& bytes) {
    // Readiness is checked before every piece, so no more is sent once the service has replied;
    // each piece is at most 64 KiB or the bytes left.
    for (std::size_t at = 0; at < bytes.size() && !readable(fd);) {
        const ssize_t sent =
            send(fd, bytes.data() + at, std::min(send_piece, bytes.size() - at), MSG_NOSIGNAL);
        // MSG_NOSIGNAL turns a closed peer into a failed return here instead of a SIGPIPE that
        // would end the process.
        if (sent <= 0)
            return;
        at += static_cast<std::size_t>(sent);
    }
}

std::string first_reply_line(int fd) {
    char buffer[256] = {};
    pollfd ready{fd, POLLIN, 0};
    // Waits at most 5 seconds, reads up to 255 bytes, and keeps the text up to the first '\r',
    // which is the status line of an HTTP reply.
    if (poll(&ready, 1, 5000) <= 0)
        return "(no reply)";
    const ssize_t got = recv(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0)
        return "(closed)";
    std::string text(buffer, static_cast<std::size_t>(got));
    return text.substr(0, text.find('\r'));
}

// Idle connections send nothing; trickling ones get the request one byte a second. The head has no
// closing blank line, so it never completes, and at that rate its roughly 4.1 KB outlast most
// runs, so SECONDS ends the loop. Every connection closes when the vectors go out of scope on
// return.
int hold(int port, int idle, int trickle, int seconds) {
    std::vector<Socket> idlers, tricklers;
    for (int i = 0; i < idle; ++i)
        idlers.push_back(connect_to(port));
    for (int i = 0; i < trickle; ++i)
        tricklers.push_back(connect_to(port));
    const std::string request =
        "POST /api/prepare HTTP/1.1\r\nHost: b\r\nX-Slow: " + std::string(4096, 'a');
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (std::size_t at = 0; Clock::now() < end && at < request.size(); ++at) {
        for (const Socket& s : tricklers)
            send(s.fd(), &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
}

int jobs(const std::string& api_root, const std::string& appid, const std::string& secret,
         const std::string& file, int count) {
    std::atomic<int> ok{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            try {
                RequestApi api(appid, secret, file, api_root, [](std::chrono::seconds) {
                    std::this_thread::sleep_for(quick_poll);
                });
                const JobOutcome outcome = api.all_api_request();
                if (outcome.kind == JobOutcome::Kind::completed &&
                    !api.finall_result(outcome.task_id).empty())
                    ++ok;
            } catch (const std::exception& error) {
                std::cerr << "job failed: " << error.what() << "\n";
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Wall time from before the first thread starts to after the last one joins.
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::cout << "ok " << ok << " seconds " << elapsed.count() << "\n";
    return 0;
}

int chunked(int port, std::size_t bytes) {
    Socket s = connect_to(port);
    const std::string head =
        "POST /api/upload HTTP/1.1\r\nHost: b\r\nContent-Type: "
        "multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n";
    send(s.fd(), head.data(), head.size(), MSG_NOSIGNAL);
    // A well-formed empty form whose epilogue goes on: only the size bound stops it.
    const std::string start = "7\r\n--b--\r\n\r\n";
    send(s.fd(), start.data(), start.size(), MSG_NOSIGNAL);
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    std::string batch;
    for (int i = 0; i < 16; ++i)
        batch += chunk;
    // The count grows by 1 MiB of payload per batch, so BYTES rounds up to whole MiB: 1.5 MiB
    // sends two batches. Sending stops early if the service replies or the send fails.
    for (std::size_t sent = 0; sent < bytes && !readable(s.fd()); sent += 16 * 0x10000)
        if (send(s.fd(), batch.data(), batch.size(), MSG_NOSIGNAL) <= 0)
            break;
    std::cout << first_reply_line(s.fd()) << "\n";
    return 0;
}

int headers(int port, std::size_t count) {
    Socket s = connect_to(port);
    // Each "a:b" line is a minimal header. After COUNT of them, Content-Length 0 and the blank
    // line end the request.
    std::string request = "POST /api/prepare HTTP/1.1\r\nHost: b\r\n";
    for (std::size_t i = 0; i < count; ++i)
        request += "a:b\r\n";
    request += "Content-Length: 0\r\n\r\n";
    send_until_answered(s.fd(), request);
    std::cout << first_reply_line(s.fd()) << "\n";
    return 0;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back and
// the port file passes to the client. With no connection within SECONDS, the result is 1.
int endless(const std::string& port_file, int seconds, std::size_t most_bytes) {
    Socket listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.fd(), 4) != 0 ||
        getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen");
    std::ofstream(port_file) << ntohs(address.sin_port) << "\n";
    pollfd ready{listener.fd(), POLLIN, 0};
    if (poll(&ready, 1, seconds * 1000) <= 0)
        return 1;
    Socket client(accept(listener.fd(), nullptr, nullptr));
    // The reply has no Content-Length and opens a JSON string that never closes, so the client can
    // only read until the connection ends; 1 MiB of filler goes out per send until most_bytes, the
    // deadline or a failed send.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":0,\"data\":\"";
    send(client.fd(), head.data(), head.size(), MSG_NOSIGNAL);
    const std::string filler(1 << 20, 'e');
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (std::size_t sent = 0; sent < most_bytes && Clock::now() < end; sent += filler.size())
        if (send(client.fd(), filler.data(), filler.size(), MSG_NOSIGNAL) <= 0)
            break;
    return 0;
}

int client(const std::string& api_root, const std::string& file) {
    try {
        RequestApi api("bench", "bench-key", file, api_root, [](std::chrono::seconds) {});
        api.all_api_request();
        std::cerr << "the job ended without an error\n";
    } catch (const std::exception& error) {
        // Keeps at most the first 200 characters of the message.
        std::cerr << "the job ended: " << std::string(error.what()).substr(0, 200) << "\n";
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is the process's peak resident size in kibibytes, taken after the job
    // has ended either way.
    std::cout << "peak_rss_kib " << usage.ru_maxrss << "\n";
    return 0;
}

int run(const std::vector<std::string>& args) {
    // A missing argument makes args.at throw, and a non-number makes stoll throw; main catches
    // both and exits with 2.
    const auto number = [&](std::size_t at) { return std::stoll(args.at(at)); };
    const std::string& mode = args.at(0);
    if (mode == "hold")
        return hold(number(1), number(2), number(3), number(4));
    if (mode == "job")
        return jobs(args.at(1), args.at(2), args.at(3), args.at(4), number(5));
    if (mode == "chunked")
        return chunked(number(1), number(2));
    if (mode == "headers")
        return headers(number(1), number(2));
    if (mode == "endless")
        return endless(args.at(1), number(2), number(3));
    if (mode == "client")
        return client(args.at(1), args.at(2));
    throw std::runtime_error("unknown mode " + mode);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "hardening_driver: " << error.what() << "\n";
        return 2;
    }
}
