#pragma once

#include "credential_file.h"
#include "endpoint_handlers.h"
#include "http_server.h"
#include "periodic_job.h"
#include "recognition/engine.h"
#include "task_store.h"
#include "worker_pool.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace ruvasto_service {

inline constexpr std::chrono::hours clean_up_interval{1};

struct ServerSetup {
    Credentials credentials;
    std::filesystem::path data_dir;
    Engine engine;
    // Files recognised at once.
    unsigned recognition_workers = 1;
    StoreRules store_rules;
    // How long a request may take to arrive whole; tests shorten it.
    std::chrono::milliseconds request_deadline = ruvasto_service::request_deadline;
};

// The local transcription service: the HTTP endpoints, the task store and the
// recognition workers. Tasks left queued by an earlier run are queued again by resume().
class TranscriptionServer {
  public:
    explicit TranscriptionServer(ServerSetup setup);
    TranscriptionServer(const TranscriptionServer&) = delete;
    TranscriptionServer& operator=(const TranscriptionServer&) = delete;

    // Binds the listening socket; port 0 picks a free one. Returns the port.
    int bind(const std::string& host, int port);
    // Reports what an earlier run left and queues its tasks again; called once
    // the listening line is out, which must be the first line printed.
    void resume();
    // Answers calls until stop(); throws when it cannot.
    void serve();
    bool serving() const { return server_.serving(); }
    // Safe from any thread: takes no more calls, closes open connections and
    // has running recognitions give up, their tasks queued again. The
    // destructor waits for them.
    void stop();

  private:
    void enqueue(const std::string& task_id);

    Engine engine_;
    // Outlives the workers that read it.
    StopFlag stopping_{false};
    TaskStore store_;
    WorkerPool workers_;
    PeriodicJob clean_up_;
    EndpointHandlers handlers_;
    HttpServer server_;
};

} // namespace ruvasto_service
