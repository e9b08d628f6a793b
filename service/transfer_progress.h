#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Where a job stands, in the order a job passes through them.
// A queued job waits for the jobs queued before it.
enum class TransferStage { queued, preparing, uploading, merging, processing, fetching, ended };

// Why a job ended without its transcript, or why its result call was refused.
enum class FailureCause {
    none,
    missing_credentials,
    missing_file,
    prepare_refused,
    slice_refused,
    progress_refused,
    task_failed,
    result_refused,
    service_unreachable,
    stalled,
    reply_malformed,
    file_unreadable,
    service_too_slow,
    result_too_large,
    file_changed // the job's file is not the one it kept when it was queued
};

// "queued", "preparing", ... "ended".
const char* stage_name(TransferStage stage);
// "missing_file", ...; none gives "".
const char* cause_name(FailureCause cause);

// Its moves are noexcept; the check sees into json's move, which calls a helper not marked so.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct TransferProgress {
    TransferStage stage = TransferStage::preparing;
    std::string task_id;          // empty until prepare answers
    std::int64_t bytes_total = 0; // the file's size when the job started
    std::int64_t bytes_sent = 0;  // rises within a slice too
    std::int64_t slices_total = 0;
    std::int64_t slices_sent = 0;
    // The last progress `data` object's scalar members, as kept_progress_members
    // leaves them; null before the first poll.
    nlohmann::json service;
    int polls = 0;
    std::optional<std::chrono::system_clock::time_point>
        next_poll; // when the next progress call is due
    FailureCause cause = FailureCause::none;
};

// The members of a progress reply's data object that may travel on: status
// first, then other texts, numbers, booleans and nulls, at most
// most_progress_members of them, each text cut to longest_progress_text
// characters. Containers are dropped, never copied.
nlohmann::json kept_progress_members(const nlohmann::json& data);

// Told of every step of a job, on the job's thread. Must not throw.
using ProgressObserver = std::function<void(const TransferProgress&)>;
