#pragma once

#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>

// How a job rides through calls that get no answer it can read: a refused or
// dropped connection, one of our own deadlines, an HTTP 5xx, an empty body or
// one that is not JSON (a proxy's error page). Such a blip is no news, not an end.

// Progress, result and merge checks: this many blips in a row are waited
// through, a poll interval apart; the next one ends the job with its cause.
inline constexpr int poll_blips_allowed = 30;

// A slice with no answer is sent again, with the same slice id, after each of these waits.
inline constexpr std::chrono::seconds slice_retry_waits[] = {
    std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)};
inline constexpr int slice_blips_allowed = static_cast<int>(std::size(slice_retry_waits));

// A call that got no answer the client can read. The cause it would end its
// job with is named before it is thrown.
struct ServiceSilent : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How long to wait after the `blips`th blip in a row before the next try, or
// nothing to give up. The rule of progress and result calls, and of a
// batch's preparation waiting for its service.
std::optional<std::chrono::seconds> poll_patience(int blips);
// The rule of a slice.
std::optional<std::chrono::seconds> slice_patience(int blips);
