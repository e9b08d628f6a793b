#pragma once

#include <cstdint>
#include <string>

// What the client and the local service agree on: the endpoints under the API
// root, how a file is cut into slices and named, and the numbers of a progress reply.
namespace lfasr {

// The path of the API root; each endpoint's path follows it.
inline constexpr const char* root_path = "/api";

inline constexpr const char* endpoint_prepare = "/prepare";
inline constexpr const char* endpoint_upload = "/upload";
inline constexpr const char* endpoint_merge = "/merge";
inline constexpr const char* endpoint_get_progress = "/getProgress";
inline constexpr const char* endpoint_get_result = "/getResult";

// Every slice but the last holds exactly this many bytes: 10 MiB.
inline constexpr std::int64_t slice_bytes = 10485760;

// Ten letters per slice id, counting like an odometer over "a" to "z".
inline constexpr int slice_id_length = 10;

// err_no values of a progress reply that both mean "no error".
inline constexpr int progress_no_error = 0;
inline constexpr int progress_still_no_error = 26605;
// Progress statuses below this one are of a task still waiting for its merge.
inline constexpr int status_merged_from = 2;
// The progress status of a finished task.
inline constexpr int status_finished = 9;

// How many slices a file of this many bytes is sent in: an empty file in none.
std::int64_t slice_count(std::int64_t file_len);

// The id of the slice at this zero-based index: "aaaaaaaaaa", "aaaaaaaaab", ...;
// after "zzzzzzzzzz" it starts again at "aaaaaaaaaa".
std::string slice_id_at(std::int64_t index);

} // namespace lfasr
