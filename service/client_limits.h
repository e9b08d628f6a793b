#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every limit and deadline of the service client, in one place.

// A call whose connection is not up by then is a transport failure.
inline constexpr std::chrono::seconds connect_timeout{30};
// A call with no byte moving either way for this long is a transport failure.
inline constexpr std::chrono::seconds stall_timeout{120};
// Bytes going out are reported at most this often, so a fast upload is not slowed by its observer.
inline constexpr std::chrono::milliseconds byte_report_interval{100};

// Reply bodies past these end the job ("reply too large"), so memory stays bounded.
inline constexpr std::size_t largest_call_reply = std::size_t{1} << 20;
inline constexpr std::size_t largest_result_reply = std::size_t{256} << 20;
// A task id longer than this, or holding a control character, is a malformed reply.
inline constexpr std::size_t longest_task_id = 256;

// The contract's replies nest three levels; anything past this is refused as malformed.
inline constexpr int deepest_reply_nesting = 64;

// What of a progress reply's data is kept for the page: scalar members only,
// this many at most, each text cut to this many characters.
inline constexpr std::size_t most_progress_members = 32;
inline constexpr std::size_t longest_progress_text = 1000;

// One call that has not finished by then ends as stalled, however slowly it trickles.
inline constexpr std::chrono::seconds call_deadline{600};
// A slice upload is given the time its bytes take at this rate, plus the grace.
inline constexpr std::int64_t slowest_upload_bytes_per_second = std::int64_t{64} * 1024;
inline constexpr std::chrono::seconds slice_upload_grace{60};
// A task that has not finished after this much polling ends as service_too_slow.
inline constexpr std::chrono::hours polling_deadline{24};

// The deadlines of one job; tests lower them.
struct JobDeadlines {
    std::chrono::milliseconds call = call_deadline;
    std::int64_t upload_bytes_per_second = slowest_upload_bytes_per_second;
    std::chrono::milliseconds slice_grace = slice_upload_grace;
    std::chrono::milliseconds polling = polling_deadline;

    std::chrono::milliseconds for_slice(std::int64_t bytes) const {
        return slice_grace + std::chrono::milliseconds(bytes * 1000 / upload_bytes_per_second);
    }
};

// A result past either of these ends its job as result_too_large instead of being taken.
inline constexpr std::size_t largest_result_text = std::size_t{16} << 20;
inline constexpr std::size_t most_result_sentences = 200000;
