// A service that accepts a job and then never answers its preparation, so that
// the window test can close the program in the middle of a transfer. Started as
// `shell_slow_service transcribe` it instead answers every call at once and
// finishes each job with one fixed sentence; as `shell_slow_service upload` it
// answers the preparation at once and takes each slice in slowly, so that the
// upload's progress can be watched; as `shell_slow_service process` it takes
// the file at once and then reports the task as processing for ever, so that a
// running job can be watched without end; as `shell_slow_service sentences N` it
// finishes each job at once with N numbered sentences; as `shell_slow_service
// hostile` it answers the first preparation with a reply nested 100,000 levels
// deep, gives the second job a result past the size the client takes, and
// finishes the third as `transcribe` does. It listens on the address compiled
// into the program and says so on standard output.
#include "listen_socket.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <string>
#include <thread>

namespace {

constexpr const char* host = "127.0.0.1";
constexpr int port = 8765;
constexpr int port_taken_status = 3;
constexpr std::chrono::minutes answer_delay{5};
constexpr std::chrono::seconds keep_alive{600};
constexpr const char* transcribe_mode = "transcribe";
constexpr const char* upload_mode = "upload";
constexpr const char* process_mode = "process";
constexpr const char* finish_later_mode = "finish-later";
// Progress calls answered "processing" before the task finishes.
constexpr int processing_answers = 2;
constexpr const char* sentences_mode = "sentences";
constexpr const char* hostile_mode = "hostile";
constexpr std::size_t hostile_depth = 100000;
// Past the 16 MiB the client takes of a result's text.
constexpr std::size_t oversized_sentences = 2;
constexpr std::size_t oversized_sentence_bytes = std::size_t{9} << 20;
// About 1 MiB/s: a 10 MiB slice takes some ten seconds to arrive.
constexpr std::chrono::microseconds time_per_byte{1};
constexpr const char* prepared_reply = R"({"ok":0,"err_no":0,"failed":null,"data":"slow-task"})";
constexpr const char* finished_progress =
    R"({"ok":0,"err_no":0,"failed":null,"data":"{\"status\":9}"})";
constexpr const char* fixed_result =
    R"({"ok":0,"err_no":0,"failed":null,"data":"[{\"bg\":\"0\",\"ed\":\"1000\",\"onebest\":\"拖入的录音已转写\",\"speaker\":\"0\"}]"})";
constexpr const char* processing_progress =
    R"({"ok":0,"err_no":0,"failed":null,"data":"{\"status\":3,\"desc\":\"processing\"}"})";
constexpr const char* plain_ok = R"({"ok":0,"err_no":0,"failed":null,"data":""})";

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

httplib::Server::Handler reply(const char* body) {
    return [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    };
}

void answer_at_once(httplib::Server& server) {
    server.Post("/api/prepare", [](const httplib::Request& request, httplib::Response& response) {
        say(("prepare received for " + request.get_param_value("file_name")).c_str());
        response.set_content(R"({"ok":0,"err_no":0,"failed":null,"data":"quick-task"})",
                             "application/json");
    });
    server.Post("/api/upload", reply(plain_ok));
    server.Post("/api/merge", reply(plain_ok));
    server.Post("/api/getProgress", reply(finished_progress));
    server.Post("/api/getResult", reply(fixed_result));
}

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
        response.set_content(plain_ok, "application/json");
    });
}

void process_for_ever(httplib::Server& server) {
    server.Post("/api/prepare", reply(prepared_reply));
    server.Post("/api/upload", reply(plain_ok));
    server.Post("/api/merge", reply(plain_ok));
    server.Post("/api/getProgress", [](const httplib::Request&, httplib::Response& response) {
        say("progress asked");
        response.set_content(processing_progress, "application/json");
    });
}

// Processes a while, then finishes with the fixed result.
void finish_later(httplib::Server& server) {
    static std::atomic<int> asked{0};
    server.Post("/api/prepare", reply(prepared_reply));
    server.Post("/api/upload", reply(plain_ok));
    server.Post("/api/merge", reply(plain_ok));
    server.Post("/api/getProgress", [](const httplib::Request&, httplib::Response& response) {
        say("progress asked");
        response.set_content(++asked > processing_answers ? finished_progress : processing_progress,
                             "application/json");
    });
    server.Post("/api/getResult", reply(fixed_result));
}

// A result of `count` sentences of two seconds each, as the reply's data text.
std::string numbered_result(long count) {
    std::string data = "[";
    for (long i = 0; i < count; ++i) {
        const std::string bg = std::to_string(i * 2000);
        const std::string ed = std::to_string(i * 2000 + 1500);
        data += std::string(i > 0 ? "," : "") + R"({\"bg\":\")" + bg + R"(\",\"ed\":\")" + ed +
                R"(\",\"onebest\":\"第 )" + std::to_string(i + 1) + R"( 句。\",\"speaker\":\"0\"})";
    }
    return R"({"ok":0,"err_no":0,"failed":null,"data":")" + data + R"(]"})";
}

void finish_with_sentences(httplib::Server& server, long count) {
    server.Post("/api/prepare", reply(prepared_reply));
    server.Post("/api/upload", reply(plain_ok));
    server.Post("/api/merge", reply(plain_ok));
    server.Post("/api/getProgress", reply(finished_progress));
    server.Post("/api/getResult", [result = numbered_result(count)](const httplib::Request&,
                                                                    httplib::Response& response) {
        say("result asked");
        response.set_content(result, "application/json");
    });
}

std::string deep_prepare_reply() {
    return R"({"ok":0,"err_no":0,"failed":null,"data":"deep-task","x":)" +
           std::string(hostile_depth, '[') + std::string(hostile_depth, ']') + "}";
}

std::string oversized_result() {
    const std::string sentence = R"({\"bg\":\"0\",\"ed\":\"1000\",\"onebest\":\")" +
                                 std::string(oversized_sentence_bytes, 'a') +
                                 R"(\",\"speaker\":\"0\"})";
    std::string data;
    for (std::size_t i = 0; i < oversized_sentences; ++i)
        data += (i == 0 ? "" : ",") + sentence;
    return R"({"ok":0,"err_no":0,"failed":null,"data":"[)" + data + R"(]"})";
}

// One job after another: deep, oversized, then good.
void serve_hostile(httplib::Server& server) {
    static std::atomic<int> prepares{0};
    server.Post("/api/prepare", [](const httplib::Request&, httplib::Response& response) {
        const int job = ++prepares;
        say(("prepare received for job " + std::to_string(job)).c_str());
        if (job == 1)
            response.set_content(deep_prepare_reply(), "application/json");
        else
            response.set_content(job == 2
                                     ? R"({"ok":0,"err_no":0,"failed":null,"data":"big-task"})"
                                     : R"({"ok":0,"err_no":0,"failed":null,"data":"quick-task"})",
                                 "application/json");
    });
    server.Post("/api/upload", reply(plain_ok));
    server.Post("/api/merge", reply(plain_ok));
    server.Post("/api/getProgress", reply(finished_progress));
    server.Post("/api/getResult", [](const httplib::Request& request, httplib::Response& response) {
        say(("result asked for " + request.get_param_value("task_id")).c_str());
        if (request.get_param_value("task_id") == "big-task")
            response.set_content(oversized_result(), "application/json");
        else
            response.set_content(fixed_result, "application/json");
    });
}

void never_answer(httplib::Server& server) {
    server.Post("/api/prepare", [](const httplib::Request&, httplib::Response& response) {
        say("prepare received");
        std::this_thread::sleep_for(answer_delay);
        response.set_content(prepared_reply, "application/json");
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    httplib::Server server;
    // Shares the port the way the real service does, so a connection this
    // leaves in TIME_WAIT cannot keep the real one off it after this test.
    server.set_socket_options(ruvasto_service::refuse_shared_port);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(keep_alive.count());
    if (mode == transcribe_mode)
        answer_at_once(server);
    else if (mode == upload_mode)
        serve_slow_upload(server);
    else if (mode == process_mode)
        process_for_ever(server);
    else if (mode == finish_later_mode)
        finish_later(server);
    else if (mode == sentences_mode && argc > 2)
        finish_with_sentences(server, std::stol(argv[2]));
    else if (mode == hostile_mode)
        serve_hostile(server);
    else
        never_answer(server);
    if (!server.bind_to_port(host, port)) {
        say("port taken");
        return port_taken_status;
    }
    say("listening");
    server.listen_after_bind();
}
