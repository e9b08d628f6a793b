#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A real ruvasto-service on an ephemeral loopback port, with an account and a
// data folder of its own; stopped when this goes away.
class ServiceProcess {
  public:
    // `flags` go on its command line after the listening address, account,
    // data folder and engine.
    ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& home,
                   std::vector<std::string> flags = {});
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    std::string api_root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
    bool running() const;
    // Sends SIGTERM and waits for the end: its exit status (-1 when a signal
    // ended it) and the time it took.
    struct Exit {
        int status = -1;
        std::chrono::milliseconds took{0};
    };
    Exit terminate();
    // Sends SIGKILL, as a crash would end it, and waits for the end.
    void kill_now();
    pid_t pid() const { return pid_; }
    // What it has written to its standard output so far.
    std::string log() const;

    static constexpr const char* appid = "recognitiontest";
    static constexpr const char* secret_key = "recognitiontestsecret";

  private:
    int read_port();
    void drain_output();

    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
    mutable std::mutex log_mutex_;
    std::string log_;
    std::thread drain_;
};

// The service's command line for a home made by ServiceProcess, as a shell
// would run it; for a second service on the same folder.
std::string service_command(const std::filesystem::path& program,
                            const std::filesystem::path& home);
