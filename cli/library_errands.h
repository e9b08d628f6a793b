#pragma once

#include "cli_options.h"
#include "job_library.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Says one line on standard error.
using Say = std::function<void(const std::string& line)>;

// The run's library, or nothing with --no-library or, unless `create`, when
// its file is not there. Says so when its file was set aside or a newer
// program's file is open read only. Throws what the library throws.
std::unique_ptr<JobLibrary> open_cli_library(const CliOptions& options, bool create,
                                             const Say& say);

// A recording's length as the window shows it, to the nearest second:
// "03:24", or "1:02:03" from an hour on.
std::string rounded_length(std::int64_t ms);

// One line a job, newest first, for --list: id, date, file, outcome, length,
// separated by tabs, with nothing a terminal would act on.
std::vector<std::string> job_lines(JobLibrary& library, const std::string& query);

// --show ID...: the stored job's result on standard output, or each job's in
// --out. Gives the exit status; 1 when an id is unknown or a job has no
// result (the others are written all the same).
int show_job(const CliOptions& options, JobLibrary* library, const Say& say);
