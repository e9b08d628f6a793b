/*
 * Converts TaskRecord to and from the JSON kept as a task's metadata and derives the words of
 * progress replies. task_record_from_json reads every member and falls back to the file's write
 * time for the optional time stamps. check_sense then refuses records whose counts or status
 * cannot occur. Any nlohmann error becomes std::runtime_error. running and being_recognised count
 * a failed task as neither, whatever its status. progress_data builds the reply from status, desc
 * and stage, adding ahead while the task is queued and done while it is decoding or recognising.
 */
#include "task_record.h"

#include "recognition/engine.h"
#include "task_store.h"

#include <cmath>
#include <stdexcept>

namespace ruvasto_service {

namespace {

bool known_status(int status) {
    return status == status_created || status == status_uploading || status == status_queued ||
           status == status_decoding || status == status_recognising || status == status_finished;
}

// Each check throws through damaged, so the first bad member names the error.
void check_sense(const TaskRecord& record) {
    const auto damaged = [](const std::string& why) {
        throw std::runtime_error("task metadata makes no sense: " + why);
    };
    if (record.file_len < 0 || record.file_len > largest_file)
        damaged("file_len " + std::to_string(record.file_len));
    // slice_num must equal what lfasr::slice_count gives for file_len, the same rule TaskStore
    // applies at creation.
    if (record.slice_num != lfasr::slice_count(record.file_len))
        damaged("slice_num " + std::to_string(record.slice_num));
    if (record.slices_received < 0 || record.slices_received > record.slice_num)
        damaged("slices_received " + std::to_string(record.slices_received));
    if (record.bytes_received < 0 || record.bytes_received > record.file_len)
        damaged("bytes_received " + std::to_string(record.bytes_received));
    if (!known_status(record.status))
        damaged("status " + std::to_string(record.status));
    if (record.interrupted < 0)
        damaged("interrupted " + std::to_string(record.interrupted));
    if (record.created_at < 0 || record.ended_at < 0)
        damaged("time stamps");
}

} // namespace

// err_no wins over status: a task that failed while decoding keeps status 3 or 4 but is not
// running.
bool TaskRecord::running() const {
    return !has_failed() && (status == status_decoding || status == status_recognising);
}

bool TaskRecord::being_recognised() const {
    return !has_failed() &&
           (status == status_queued || status == status_decoding || status == status_recognising);
}

nlohmann::json to_json(const TaskRecord& record) {
    return {{"task_id", record.task_id},
            {"appid", record.appid},
            {"file_name", record.file_name},
            {"file_len", record.file_len},
            {"slice_num", record.slice_num},
            {"slices_received", record.slices_received},
            {"bytes_received", record.bytes_received},
            {"status", record.status},
            {"interrupted", record.interrupted},
            {"err_no", record.err_no},
            {"failed", record.failed},
            {"created_at", record.created_at},
            {"ended_at", record.ended_at}};
}

TaskRecord task_record_from_json(const nlohmann::json& json, std::int64_t written_at) {
    try {
        TaskRecord record;
        record.task_id = json.at("task_id").get<std::string>();
        record.appid = json.at("appid").get<std::string>();
        record.file_name = json.at("file_name").get<std::string>();
        record.file_len = json.at("file_len").get<std::int64_t>();
        record.slice_num = json.at("slice_num").get<std::int64_t>();
        record.slices_received = json.at("slices_received").get<std::int64_t>();
        record.bytes_received = json.at("bytes_received").get<std::int64_t>();
        record.status = json.at("status").get<int>();
        // interrupted, created_at and ended_at may be absent and take defaults; every other member
        // must be present with the right type, or at() throws.
        record.interrupted = json.value("interrupted", 0);
        record.err_no = json.at("err_no").get<int>();
        record.failed = json.at("failed").get<std::string>();
        record.created_at = json.value("created_at", written_at);
        // ended() reads status and err_no, which are already set above. Example: a finished record
        // without stamps, written at 5000, gets created_at and ended_at 5000; a queued one gets
        // ended_at 0.
        record.ended_at = json.value("ended_at", record.ended() ? written_at : 0);
        check_sense(record);
        return record;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("task metadata is damaged: ") + e.what());
    }
}

std::string status_description(int status) {
    switch (status) {
    case status_created:
        return "created";
    case status_uploading:
        return "uploading";
    case status_queued:
        return "queued";
    case status_decoding:
        return "decoding";
    case status_recognising:
        return "recognising";
    case status_finished:
        return "finished";
    default:
        return "unknown";
    }
}

// Before the merge the stage is "uploading", even while the status is still created.
std::string stage_of(const TaskRecord& record) {
    if (record.has_failed())
        return "failed";
    if (!record.merged())
        return "uploading";
    return status_description(record.status);
}

std::string progress_data(const TaskRecord& record, std::size_t ahead) {
    // A failed task reports desc "failed" while status keeps the number it had.
    const std::string desc = record.has_failed() ? "failed" : status_description(record.status);
    nlohmann::json data{{"status", record.status}, {"desc", desc}, {"stage", stage_of(record)}};
    if (!record.has_failed() && record.status == status_queued)
        data["ahead"] = ahead;
    if (!record.has_failed() &&
        (record.status == status_decoding || record.status == status_recognising))
        data["done"] = std::round(record.done * 100) / 100;
    return data.dump();
}

} // namespace ruvasto_service
