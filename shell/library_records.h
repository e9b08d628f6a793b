#pragma once

#include "job_journal.h"
#include "job_library.h"
#include "job_registry.h"

#include <cstdint>
#include <string>

// Between the jobs this run keeps in memory and those the library keeps.

std::int64_t epoch_ms(Clock::time_point at);
Clock::time_point from_epoch_ms(std::int64_t ms);

JobRecord record_of(const StoredJob& job);
StoredOutcome stored_outcome(JobRecord::Outcome outcome);

// A job id, or a count, as the page passes it: its decimal text, nothing else.
// Throws std::invalid_argument for anything else.
long long decimal_argument(const std::string& text);
