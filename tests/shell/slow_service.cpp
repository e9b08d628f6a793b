// A service that accepts a job and then never answers its preparation, so that
// the window test can close the program in the middle of a transfer; with the
// argument "upload" it answers the preparation at once and takes each slice in
// slowly, so that the upload's progress can be watched. It listens on the
// address compiled into the program and says so on standard output.
#include "listen_socket.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <thread>

namespace {

constexpr const char* host = "127.0.0.1";
constexpr int port = 8765;
constexpr int port_taken_status = 3;
constexpr std::chrono::minutes answer_delay{5};
constexpr std::chrono::seconds keep_alive{600};
// About 1 MiB/s: a 10 MiB slice takes some ten seconds to arrive.
constexpr std::chrono::microseconds time_per_byte{1};
constexpr const char* prepared_reply = R"({"ok":0,"err_no":0,"failed":null,"data":"slow-task"})";

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

} // namespace

// Answers the preparation at once, then reads each slice slowly.
void serve_slow_upload(httplib::Server& server) {
    server.Post("/api/prepare", [](const httplib::Request&, httplib::Response& response) {
        say("prepare received");
        response.set_content(prepared_reply, "application/json");
    });
    server.Post("/api/upload", [](const httplib::Request&, httplib::Response& response,
                                  const httplib::ContentReader& read) {
        say("upload received");
        read([](const httplib::MultipartFormData&) { return true; },
             [](const char*, size_t length) {
                 std::this_thread::sleep_for(time_per_byte * static_cast<long>(length));
                 return true;
             });
        response.set_content(R"({"ok":0,"err_no":0,"failed":null,"data":""})", "application/json");
    });
}

int main(int argc, char** argv) {
    const bool slow_upload = argc > 1 && std::strcmp(argv[1], "upload") == 0;
    httplib::Server server;
    // Shares the port the way the real service does, so a connection this
    // leaves in TIME_WAIT cannot keep the real one off it after this test.
    server.set_socket_options(refuse_shared_port);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(keep_alive.count());
    if (slow_upload)
        serve_slow_upload(server);
    else
        server.Post("/api/prepare", [](const httplib::Request&, httplib::Response& response) {
            say("prepare received");
            std::this_thread::sleep_for(answer_delay);
            response.set_content(prepared_reply, "application/json");
        });
    if (!server.bind_to_port(host, port)) {
        say("port taken");
        return port_taken_status;
    }
    say("listening");
    server.listen_after_bind();
}
