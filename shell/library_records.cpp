/*
 * Converts between this run's JobRecords and the library's StoredJob rows, including millisecond
 * timestamps and outcomes. It also checks the decimal arguments the page sends.
 */
#include "library_records.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

std::int64_t epoch_ms(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Milliseconds are converted exactly to the clock's finer duration.
Clock::time_point from_epoch_ms(std::int64_t ms) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

// queued and resumed stay false. A stored text becomes a new HeldResult with its characters
// counted, and any outcome other than completed or failed reads as running.
JobRecord record_of(const StoredJob& job) {
    JobRecord record;
    record.id = job.id;
    record.path = job.path;
    record.bytes = job.bytes;
    record.started = from_epoch_ms(job.started_ms);
    if (job.ended_ms)
        record.ended = from_epoch_ms(*job.ended_ms);
    record.progress = job.progress;
    record.outcome = job.outcome == StoredOutcome::completed ? JobRecord::Outcome::completed
                     : job.outcome == StoredOutcome::failed  ? JobRecord::Outcome::failed
                                                             : JobRecord::Outcome::running;
    if (job.text) {
        record.chars = character_count(*job.text);
        record.result = std::make_shared<const HeldResult>(*job.text);
    }
    return record;
}

StoredOutcome stored_outcome(JobRecord::Outcome outcome) {
    switch (outcome) {
    case JobRecord::Outcome::completed:
        return StoredOutcome::completed;
    case JobRecord::Outcome::failed:
        return StoredOutcome::failed;
    default:
        return StoredOutcome::running;
    }
}

long long decimal_argument(const std::string& text) {
    // Eighteen digits always fit in long long, so stoll cannot overflow.
    constexpr std::size_t longest = 18;
    const bool digits_only =
        !text.empty() && text.size() <= longest &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    const long long value = digits_only ? std::stoll(text) : 0;
    // The round trip rejects leading zeros: "0" and "42" pass, while "00", "042", "" and "-1"
    // throw.
    if (!digits_only || std::to_string(value) != text)
        throw std::invalid_argument("not a decimal: " + text);
    return value;
}
