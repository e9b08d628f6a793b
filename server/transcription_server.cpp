/*
 * Builds the engine, task store, worker pool, hourly clean-up job, endpoint handlers and HTTP
 * server as one object. Members start in declaration order, so the store exists before the
 * clean-up job and handlers that capture it. Handlers pass each new task id to enqueue, which
 * queues a recognition job sharing stopping_. stop() sets that flag before halting the server.
 */
#include "transcription_server.h"

#include "console_log.h"
#include "recognition_job.h"

namespace ruvasto_service {

TranscriptionServer::TranscriptionServer(ServerSetup setup)
    : engine_(std::move(setup.engine)),
      store_(std::move(setup.data_dir), std::move(setup.store_rules)),
      workers_(setup.recognition_workers), clean_up_(clean_up_interval,
                                                     [this] {
                                                         store_.save_pending();
                                                         store_.clean_up();
                                                     }),
      handlers_(
          std::move(setup.credentials), store_,
          [this](const std::string& task_id) { enqueue(task_id); }, unix_seconds_now),
      server_(handlers_, setup.request_deadline) {}

void TranscriptionServer::resume() {
    for (const auto& line : store_.opening_notes())
        log_line(line);
    for (const auto& task_id : store_.tasks_to_recognise()) {
        log_line("task " + task_id + " queued again");
        enqueue(task_id);
    }
}

void TranscriptionServer::enqueue(const std::string& task_id) {
    // task_id is captured by value, so the queued job keeps its own copy after the caller's string
    // is gone.
    workers_.submit([this, task_id] { recognise_task(store_, engine_, task_id, stopping_); });
}

void TranscriptionServer::stop() {
    stopping_ = true;
    server_.stop();
}

int TranscriptionServer::bind(const std::string& host, int port) {
    return server_.bind(host, port);
}

void TranscriptionServer::serve() {
    server_.serve();
}

} // namespace ruvasto_service
