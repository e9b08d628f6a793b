// A loopback sink that speaks the upload endpoint: it reads each body and drops it.
// Usage: upload_sink PORT_FILE — writes the chosen port to PORT_FILE, then serves.
#include "lfasr_contract.h"

#include <fstream>
#include <httplib.h>
#include <iostream>

namespace {

// One client connection carries a whole upload of a hundred slices.
constexpr std::size_t keep_alive_requests = 100000;
constexpr time_t keep_alive_seconds = 300;

void drain(const httplib::Request& request, httplib::Response& response,
           const httplib::ContentReader& content) {
    std::size_t received = 0;
    if (request.is_multipart_form_data()) {
        content([](const httplib::MultipartFormData&) { return true; },
                [&](const char*, std::size_t n) {
                    received += n;
                    return true;
                });
    } else {
        content([&](const char*, std::size_t n) {
            received += n;
            return true;
        });
    }
    response.set_content(R"({"ok":0,"err_no":0,"failed":null,"data":""})", "application/json");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: upload_sink PORT_FILE\n";
        return 2;
    }
    httplib::Server server;
    server.set_keep_alive_max_count(keep_alive_requests);
    server.set_keep_alive_timeout(keep_alive_seconds);
    // Without it a small reply waits for a delayed ACK after every slice.
    server.set_tcp_nodelay(true);
    server.Post(std::string(lfasr::root_path) + lfasr::endpoint_upload, drain);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::ofstream(argv[1]) << port << "\n";
    server.listen_after_bind();
}
