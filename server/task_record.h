#pragma once

#include "lfasr_contract.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ruvasto_service {

inline constexpr int status_created = 0;
inline constexpr int status_uploading = 1;
inline constexpr int status_queued = 2;
// 3 decoding and 4 recognising come from the engine boundary.
inline constexpr int status_finished = lfasr::status_finished;
// A task whose recognition the process died in this often more is failed
// instead, so that a recording that crashes the recogniser cannot do so for ever.
inline constexpr int most_interrupted_runs = 2;

// What the service knows of one task; kept on disk as the task's metadata.
struct TaskRecord {
    std::string task_id;
    std::string appid;
    std::string file_name;
    std::int64_t file_len = 0;
    std::int64_t slice_num = 0;
    std::int64_t slices_received = 0;
    std::int64_t bytes_received = 0;
    int status = status_created;
    // Share of decoding or recognition done, 0 to 1; not kept on disk.
    double done = 0;
    // Where the task stands in the queue of this run: queued earlier, lower.
    // Not kept on disk; a restart queues again in an order of its own.
    std::int64_t queue_place = 0;
    // Recognitions of this task that the process died in; each start after
    // one runs it again, up to most_interrupted_runs.
    int interrupted = 0;
    // Not 0 once the task has failed for good; failed then says why.
    int err_no = 0;
    std::string failed;
    // Unix seconds; ended_at is 0 until the task finished or failed.
    std::int64_t created_at = 0;
    std::int64_t ended_at = 0;

    bool has_failed() const { return err_no != 0; }
    // Only merged tasks count: one a client abandoned before its merge must not
    // hold a place for ever.
    bool in_flight() const { return being_recognised(); }
    bool being_recognised() const;
    // Recognition started: a restart finding the task here means the process died in it.
    bool running() const;
    bool ended() const { return has_failed() || status == status_finished; }
    bool merged() const { return status != status_created && status != status_uploading; }
};

nlohmann::json to_json(const TaskRecord& record);
// Throws std::runtime_error when a member is missing or of the wrong type, or
// when the counts make no sense. Metadata written before the time stamps
// existed takes `written_at` for them.
TaskRecord task_record_from_json(const nlohmann::json& json, std::int64_t written_at);

// The short word a progress reply gives beside the status.
std::string status_description(int status);

// The word for where the task stands: queued, decoding, recognising,
// finished or failed once merged, uploading before.
std::string stage_of(const TaskRecord& record);

// The progress reply's data: compact JSON text of status, description and
// stage, the share done while running and, while queued, the tasks `ahead`
// that will start before it.
std::string progress_data(const TaskRecord& record, std::size_t ahead = 0);

} // namespace ruvasto_service
