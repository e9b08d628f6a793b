// A service that accepts a job and then never answers its preparation, so that
// the window test can close the program in the middle of a transfer. It listens
// on the address compiled into the program and says so on standard output.
#include "listen_socket.h"

#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <thread>

namespace {

constexpr const char* host = "127.0.0.1";
constexpr int port = 8765;
constexpr int port_taken_status = 3;
constexpr std::chrono::minutes answer_delay{5};
constexpr std::chrono::seconds keep_alive{600};

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

} // namespace

int main() {
    httplib::Server server;
    // Shares the port the way the real service does, so a connection this
    // leaves in TIME_WAIT cannot keep the real one off it after this test.
    server.set_socket_options(refuse_shared_port);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(keep_alive.count());
    server.Post("/api/prepare", [](const httplib::Request&, httplib::Response& response) {
        say("prepare received");
        std::this_thread::sleep_for(answer_delay);
        response.set_content(R"({"ok":0,"err_no":0,"failed":null,"data":"slow-task"})",
                             "application/json");
    });
    if (!server.bind_to_port(host, port)) {
        say("port taken");
        return port_taken_status;
    }
    say("listening");
    server.listen_after_bind();
}
