/*
 * Turns the count of blips in a row into the wait before the next try, or nothing once the
 * allowance is spent.
 */
#include "service_blips.h"

#include "transer_api.h"

std::optional<std::chrono::seconds> poll_patience(int blips) {
    if (blips > poll_blips_allowed)
        return std::nullopt;
    return poll_interval;
}

std::optional<std::chrono::seconds> slice_patience(int blips) {
    if (blips < 1 || blips > slice_blips_allowed)
        return std::nullopt;
    return slice_retry_waits[blips - 1];
}
