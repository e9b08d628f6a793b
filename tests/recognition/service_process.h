#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>

// A real ruvasto-service on an ephemeral loopback port, with an account and a
// data folder of its own; stopped when this goes away.
class ServiceProcess {
  public:
    ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& home);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    std::string api_root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
    bool running() const;

    static constexpr const char* appid = "recognitiontest";
    static constexpr const char* secret_key = "recognitiontestsecret";

  private:
    int read_port();
    void drain_output();

    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
    std::thread drain_;
};
