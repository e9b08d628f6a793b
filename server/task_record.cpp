#include "task_record.h"

#include "recognition/engine.h"

#include <cmath>
#include <stdexcept>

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
            {"err_no", record.err_no},
            {"failed", record.failed}};
}

TaskRecord task_record_from_json(const nlohmann::json& json) {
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
        record.err_no = json.at("err_no").get<int>();
        record.failed = json.at("failed").get<std::string>();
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

std::string progress_data(const TaskRecord& record) {
    const std::string desc = record.has_failed() ? "failed" : status_description(record.status);
    nlohmann::json data{{"status", record.status}, {"desc", desc}};
    if (!record.has_failed() &&
        (record.status == status_decoding || record.status == status_recognising))
        data["done"] = std::round(record.done * 100) / 100;
    return data.dump();
}
