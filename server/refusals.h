#pragma once

#include <string>

// Why a call was refused or a task failed; err_no 0 means accepted.
struct Verdict {
    int err_no = 0;
    std::string failed;

    static Verdict accepted() { return {}; }
    bool refused() const { return err_no != 0; }
};

// Refusal numbers of the service. None of them is 26605, which clients read as
// "no error" in a progress reply.
inline constexpr int err_bad_field = 10101;
inline constexpr int err_unknown_app = 10102;
inline constexpr int err_stale_ts = 10103;
inline constexpr int err_bad_signature = 10104;
inline constexpr int err_unknown_task = 10201;
inline constexpr int err_wrong_state = 10202;
inline constexpr int err_slice_out_of_order = 10203;
inline constexpr int err_slice_too_large = 10204;
inline constexpr int err_file_too_large = 10205;
inline constexpr int err_too_many_tasks = 10206;
inline constexpr int err_merge_mismatch = 10207;
inline constexpr int err_result_not_ready = 10208;
inline constexpr int err_body_too_large = 10301;
inline constexpr int err_no_such_endpoint = 10302;
inline constexpr int err_bad_request = 10303;
inline constexpr int err_compressed_body = 10304;
inline constexpr int err_internal = 10500;
inline constexpr int err_engine_fault = 10501;
// The store: disks, task state, retention and restarts.
inline constexpr int err_state_not_written = 10502;
inline constexpr int err_cannot_start = 10503;
inline constexpr int err_died_while_recognising = 10504;
inline constexpr int err_no_space = 10507;
