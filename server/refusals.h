#pragma once

#include <string>

namespace ruvasto_service {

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
// A slice before the last that is not exactly one slice long.
inline constexpr int err_slice_wrong_size = 10209;
// A last slice that stops short of the file's end.
inline constexpr int err_slice_short_of_end = 10210;
// The slice is not a file part named content.
inline constexpr int err_slice_not_file_part = 10211;
inline constexpr int err_slice_busy = 10212;
inline constexpr int err_field_not_utf8 = 10213;
// The file part came before the fields that say whose slice it is.
inline constexpr int err_slice_before_fields = 10214;
inline constexpr int err_bad_slice_id = 10215;
inline constexpr int err_body_too_large = 10301;
inline constexpr int err_no_such_endpoint = 10302;
inline constexpr int err_bad_request = 10303;
inline constexpr int err_compressed_body = 10304;
inline constexpr int err_header_too_large = 10305;
inline constexpr int err_uri_too_long = 10306;
inline constexpr int err_conflicting_framing = 10307;
inline constexpr int err_form_too_large = 10308;
inline constexpr int err_too_many_connections = 10309;
inline constexpr int err_not_a_form = 10310;
inline constexpr int err_request_too_slow = 10311;
inline constexpr int err_unknown_framing = 10312;
inline constexpr int err_bad_multipart = 10313;
inline constexpr int err_internal = 10500;
inline constexpr int err_engine_fault = 10501;
// The store: disks, task state, retention and restarts.
inline constexpr int err_state_not_written = 10502;
inline constexpr int err_cannot_start = 10503;
inline constexpr int err_died_while_recognising = 10504;
inline constexpr int err_no_space = 10507;

// A disk ran full, whichever step found it.
inline const Verdict no_space{err_no_space, "no space"};

} // namespace ruvasto_service
