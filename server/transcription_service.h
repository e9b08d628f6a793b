#pragma once

#include "credential_file.h"
#include "periodic_job.h"
#include "recognition/engine.h"
#include "service_api.h"
#include "task_store.h"
#include "worker_pool.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <httplib.h>
#include <string>

inline constexpr std::size_t largest_request_body = std::size_t{11} << 20;
// A client's one connection lasts a whole job with its 10-second polls.
inline constexpr std::size_t requests_per_connection = 1000000;
// A client that sends nothing for this long is cut off.
inline constexpr int idle_cutoff_seconds = 60;
// Each open client connection holds one thread; leave room beyond the task limit.
inline constexpr std::size_t http_threads = 2 * most_tasks_in_flight + 8;
inline constexpr std::chrono::hours clean_up_interval{1};

struct ServiceSetup {
    Credentials credentials;
    std::filesystem::path data_dir;
    Engine engine;
    unsigned recognition_workers = 1;
    StoreRules store_rules;
};

// The local transcription service: the HTTP endpoints, the task store and the
// recognition workers. Tasks left queued by an earlier run are queued again by resume().
class TranscriptionService {
  public:
    explicit TranscriptionService(ServiceSetup setup);
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    // Binds the listening socket; port 0 picks a free one. Returns the port.
    int bind(const std::string& host, int port);
    // Reports what an earlier run left and queues its tasks again; called once
    // the listening line is out, which must be the first line printed.
    void resume();
    // Answers calls until stop(); throws when it cannot.
    void serve();
    bool serving() const { return server_.is_running(); }
    // Safe from any thread.
    void stop() { server_.stop(); }

  private:
    void configure_server();
    void route(const char* path, nlohmann::json (ServiceApi::*endpoint)(const httplib::Request&));
    void enqueue(const std::string& task_id);

    Engine engine_;
    TaskStore store_;
    WorkerPool workers_;
    PeriodicJob clean_up_;
    ServiceApi api_;
    httplib::Server server_;
};
