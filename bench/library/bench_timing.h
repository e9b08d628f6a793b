/*
 * Timing helpers for the benchmarks: milliseconds_of times one call on the steady clock, and
 * median picks the middle timing.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    /* Needs at least one value; with an even count this takes the upper middle, so of four sorted
       times it returns the third. */
    return values[values.size() / 2];
}

inline double milliseconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}
