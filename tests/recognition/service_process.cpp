#include "service_process.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const std::regex listening_line(R"(listening on 127\.0\.0\.1:(\d+))");

} // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& program,
                               const std::filesystem::path& home) {
    const auto config = home / "config.json";
    std::ofstream(config) << R"({"appid": ")" << appid << R"(", "appsecret": ")" << secret_key
                          << R"("})";
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<std::string> args = {
        program.string(),         "--listen", "127.0.0.1:0", "--config", config.string(), "--data",
        (home / "data").string(), "--engine", "pocketsphinx"};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    output_ = pipe_ends[0];
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program.string());
    port_ = read_port();
    // Its later log lines must not fill the pipe and stall it.
    drain_ = std::thread([this] { drain_output(); });
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable())
        drain_.join();
    if (output_ >= 0)
        close(output_);
}

bool ServiceProcess::running() const {
    return waitpid(pid_, nullptr, WNOHANG) == 0;
}

void ServiceProcess::drain_output() {
    char buffer[4096];
    while (read(output_, buffer, sizeof buffer) > 0) {
    }
}

// The service names its port once its decoders are loaded and it listens.
int ServiceProcess::read_port() {
    std::string line;
    char c;
    while (read(output_, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        std::smatch match;
        if (std::regex_search(line, match, listening_line))
            return std::stoi(match[1].str());
        line.clear();
    }
    throw std::runtime_error("the service ended before it listened");
}
