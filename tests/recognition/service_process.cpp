/*
 * Runs the service as a child process for the tests. The constructor writes a config with the test
 * account into the home folder and spawns the program with its standard output on a pipe. It reads
 * that pipe until the listening line names the port, then hands the pipe to a thread that appends
 * the rest to the log under a mutex. terminate and kill_now reap the child and join that thread,
 * and the destructor terminates a child that is still running.
 */
#include "service_process.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// --listen asks for port 0, so the system picks one; this line is where the service reports it.
const std::regex listening_line(R"(listening on 127\.0\.0\.1:(\d+))");

std::vector<std::string> service_arguments(const std::filesystem::path& program,
                                           const std::filesystem::path& home) {
    return {program.string(),
            "--listen",
            "127.0.0.1:0",
            "--config",
            (home / "config.json").string(),
            "--data",
            (home / "data").string(),
            "--engine",
            "pocketsphinx"};
}

} // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& program,
                               const std::filesystem::path& home, std::vector<std::string> flags) {
    const auto config = home / "config.json";
    // Written before the spawn, since --config names this file.
    std::ofstream(config) << R"({"appid": ")" << appid << R"(", "appsecret": ")" << secret_key
                          << R"("})";
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end and its copy of the read end is closed;
    // standard error stays the test's own.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<std::string> args = service_arguments(program, home);
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno; argv points into args, which
    // lives past the call.
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read sees end of file once the child has gone, which
    // ends both read_port's loop and the drain thread.
    close(pipe_ends[1]);
    output_ = pipe_ends[0];
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program.string());
    port_ = read_port();
    // Its later log lines must not fill the pipe and stall it.
    drain_ = std::thread([this] { drain_output(); });
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0)
        terminate();
    if (drain_.joinable())
        drain_.join();
    if (output_ >= 0)
        close(output_);
}

ServiceProcess::Exit ServiceProcess::terminate() {
    Exit exit;
    if (pid_ <= 0)
        return exit;
    const auto start = std::chrono::steady_clock::now();
    // The measured time runs from SIGTERM until waitpid reaps the child.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // With pid_ cleared, a second call and the destructor do nothing.
    pid_ = -1;
    // The rest of its output is in once the pipe ends.
    if (drain_.joinable())
        drain_.join();
    return exit;
}

void ServiceProcess::kill_now() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (drain_.joinable())
        drain_.join();
}

bool ServiceProcess::running() const {
    // With WNOHANG, waitpid returns 0 only while the child still runs.
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string ServiceProcess::log() const {
    std::lock_guard lock(log_mutex_);
    return log_;
}

void ServiceProcess::drain_output() {
    char buffer[4096];
    ssize_t got = 0;
    // read gives 0 at end of file and −1 on error; either ends the loop.
    while ((got = read(output_, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(log_mutex_);
        log_.append(buffer, static_cast<std::size_t>(got));
    }
}

// The service names its port once its decoders are loaded and it listens.
int ServiceProcess::read_port() {
    std::string line;
    char c;
    // One byte at a time, so nothing past the listening line is taken from the pipe; lines before
    // it are discarded and never reach the log.
    while (read(output_, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        std::smatch match;
        // regex_search matches anywhere in the line, so a prefix before the listening text is
        // allowed.
        if (std::regex_search(line, match, listening_line))
            return std::stoi(match[1].str());
        line.clear();
    }
    // End of file with no listening line means the child closed its output.
    throw std::runtime_error("the service ended before it listened");
}

std::string service_command(const std::filesystem::path& program,
                            const std::filesystem::path& home) {
    std::string command;
    for (const std::string& arg : service_arguments(program, home))
        command += "'" + arg + "' ";
    return command;
}
