/*
 * Starts the real TranscriptionServer on a loopback port that the system picks, with the fixed
 * engine and the test credentials, and runs its serve loop on a thread of its own until the object
 * is destroyed.
 */
#pragma once

#include "fixed_engine.h"
#include "transcription_server.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

inline constexpr const char* test_appid = "test-app";
inline constexpr const char* test_secret = "test-secret-key";
inline constexpr const char* test_spoken_text = "First sentence here. 第二句。Third one!";

// The real service in this process on a free loopback port, stopped at the end.
class RunningService {
  public:
    explicit RunningService(const std::filesystem::path& data,
                            ruvasto_service::StoreRules rules = {},
                            std::chrono::milliseconds deadline = ruvasto_service::request_deadline)
        : service_(
              ruvasto_service::ServerSetup{{test_appid, test_secret},
                                           data,
                                           ruvasto_service::make_fixed_engine(test_spoken_text),
                                           2,
                                           std::move(rules),
                                           deadline}) {
        // Port 0 lets the system choose a free port; bind returns it, so api_root names the port
        // actually bound.
        port_ = service_.bind("127.0.0.1", 0);
        thread_ = std::thread([this] { service_.serve(); });
        // Waits until the server is serving, so a test's first request cannot come before the loop
        // runs.
        while (!service_.serving())
            std::this_thread::yield();
    }
    ~RunningService() {
        // Stops first so that serve returns; joining before that would wait forever.
        service_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string api_root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  private:
    ruvasto_service::TranscriptionServer service_;
    int port_ = 0;
    std::thread thread_;
};
