/*
 * Serves the library side of the command line: opening the library file, listing stored jobs as
 * tab-separated lines, and printing or writing out stored results. open_cli_library gives null
 * when no library is asked for or when, without create, the file is absent; job_lines pages
 * through list_outlines; show_job looks up each id, then either prints the first job's first
 * rendered output to stdout or writes every job's outputs into the output folder. Problems go out
 * through the Say callback and show in the returned exit status.
 */
#include "library_errands.h"

#include "batch.h"
#include "job_journal.h"
#include "output_folder.h"
#include "result_output.h"
#include "terminal_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Jobs read from the library at a time while listing.
constexpr long long list_page = 200;

// The value is milliseconds since the epoch; integer division drops the fraction, so 1700000000999
// is shown as the local minute of second 1700000000.
std::string local_date(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::string length_text(const std::optional<std::int64_t>& ms) {
    return ms ? rounded_length(*ms) : "-";
}

// A job still running reads as unfinished before its result is checked; a finished job without a
// result is failed, with its cause named.
std::string outcome_text(const StoredJob& job) {
    if (job.outcome == StoredOutcome::running)
        return "unfinished";
    if (has_result(job))
        return "completed";
    return std::string("failed (") + cause_name(job.progress.cause) + ")";
}

std::string field(const std::string& text) {
    return for_terminal(text, TerminalText::line);
}

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

// Rounds half up to whole seconds: 59500 ms gives (59500+500)/1000 = 60 s, shown as 01:00, and
// 3661000 ms gives 3661 s, shown as 1:01:01. A negative length gives at most 0 after the division
// and the clamp keeps it there, so it shows as 00:00.
std::string rounded_length(std::int64_t ms) {
    constexpr std::int64_t half_second = 500;
    const std::int64_t seconds = std::max<std::int64_t>(0, (ms + half_second) / 1000);
    char text[32];
    if (seconds >= 3600)
        std::snprintf(
            text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

std::unique_ptr<JobLibrary> open_cli_library(const CliOptions& options, bool create,
                                             const Say& say) {
    if (!options.library)
        return nullptr;
    const std::filesystem::path& file = *options.library;
    std::error_code error;
    // Without create, a missing file means no library rather than a new empty one; an error from
    // exists also counts as missing.
    if (!create && !std::filesystem::exists(file, error))
        return nullptr;
    auto library = std::make_unique<JobLibrary>(file);
    const LibraryInfo info = library->info();
    // A replaced or read-only library is still returned and used; the caller only hears about it
    // through say.
    if (info.set_aside)
        say(file.string() + " was no usable library; it is kept as " + *info.set_aside +
            " and a new one begun");
    if (info.read_only)
        say(file.string() + " is a newer program's library: it is read, and this run keeps "
                            "no jobs in it");
    return library;
}

std::vector<std::string> job_lines(JobLibrary& library, const std::string& query) {
    std::vector<std::string> lines;
    // Reads list_page jobs at a time; a short page is the last, so a library of exactly 400 jobs
    // costs a third, empty read before returning.
    for (long long offset = 0;; offset += list_page) {
        const LibraryPage page = library.list_outlines(query, offset, list_page);
        for (const StoredJob& job : page.jobs)
            lines.push_back(std::to_string(job.id) + "\t" + local_date(job.created_ms) + "\t" +
                            field(job.path) + "\t" + outcome_text(job) + "\t" +
                            length_text(job.duration_ms));
        if (static_cast<long long>(page.jobs.size()) < list_page)
            return lines;
    }
}

namespace {

// One stored job's outputs, or why there are none (said already).
std::optional<std::vector<std::string>> stored_outputs(const CliOptions& options,
                                                       JobLibrary& library, const StoredJob& job,
                                                       const Say& say) {
    const std::string id = std::to_string(job.id);
    if (!has_result(job)) {
        say("job " + id + " has no result: " + outcome_text(job));
        return std::nullopt;
    }
    const std::string name = std::filesystem::path(job.path).filename().string();
    const HeldResult held = library.result(job.id).value_or(HeldResult());
    std::optional<std::vector<std::string>> outputs = render_outputs({name,
                                                                      job.progress.task_id,
                                                                      held.text(),
                                                                      held.sentences(),
                                                                      library.speaker_names(job.id),
                                                                      job.created_ms,
                                                                      {}},
                                                                     options);
    // When rendering yields nothing the job is reported here, and the caller counts it as failed.
    if (!outputs)
        say("job " + id + ": " + no_sentences_words);
    return outputs;
}

} // namespace

int show_job(const CliOptions& options, JobLibrary* library, const Say& say) {
    // A non-empty job_ids replaces the single job_id.
    const std::vector<long long> ids =
        options.job_ids.empty() ? std::vector<long long>{options.job_id} : options.job_ids;
    std::vector<StoredJob> jobs;
    int status = exit_completed;
    for (const long long id : ids) {
        // With a null library every id counts as missing and sets exit_some_failed, while the
        // remaining ids are still looked up.
        std::optional<StoredJob> job = library ? library->job(id) : std::optional<StoredJob>();
        if (job)
            jobs.push_back(std::move(*job));
        else {
            say("no job " + std::to_string(id) + " in " + options.library->string());
            status = exit_some_failed;
        }
    }
    // Without an output folder only the first job found is shown, and only its first rendered
    // output, escaped for the terminal when stdout is one; a failed flush turns the status into a
    // failure.
    if (!options.out_dir) {
        if (jobs.empty())
            return status;
        const auto outputs = stored_outputs(options, *library, jobs.front(), say);
        if (!outputs)
            return exit_some_failed;
        const bool terminal = ::isatty(STDOUT_FILENO) != 0;
        write_stdout(terminal ? for_terminal(outputs->front(), TerminalText::transcript)
                              : outputs->front());
        return std::fflush(stdout) == 0 ? status : exit_some_failed;
    }
    std::vector<std::string> paths;
    paths.reserve(jobs.size());
    for (const StoredJob& job : jobs)
        paths.push_back(job.path);
    const OutputFolder folder(*options.out_dir, options.formats, options.force, paths);
    for (const StoredJob& job : jobs) {
        // A job whose target is already there and may not be replaced is skipped with a failing
        // status, and the others are still written.
        if (const auto target = folder.in_the_way(job.path)) {
            say(target->string() + " is there already; --force replaces it");
            status = exit_some_failed;
            continue;
        }
        const auto outputs = stored_outputs(options, *library, job, say);
        if (!outputs) {
            status = exit_some_failed;
            continue;
        }
        folder.write(job.path, *outputs);
    }
    return status;
}
