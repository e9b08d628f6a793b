/*
 * Keeps this run's jobs in memory, oldest first, and turns them into the status JSON the page
 * reads. add appends a record and drops any earlier one with the same id. update and mark_queued
 * change a record while it runs, and finish or refuse end it. finish also makes a job with a
 * result the current one unless it was resumed, then drops results beyond the newest kept_results.
 * Lookups search from the newest end, and status lists at most listed_jobs records, newest first;
 * nothing here locks, so the owner must guard every call.
 */
#include "job_registry.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace {

using nlohmann::json;

// duration_cast truncates toward zero, so a time of 1500.9 ms gives 1500.
json milliseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

json milliseconds_or_null(const std::optional<Clock::time_point>& at) {
    return at ? milliseconds(*at) : json(nullptr);
}

// A running job gives null, so the page sees no outcome until the job ends.
json outcome_json(JobRecord::Outcome outcome) {
    switch (outcome) {
    case JobRecord::Outcome::completed:
        return "completed";
    case JobRecord::Outcome::failed:
        return "failed";
    default:
        return nullptr;
    }
}

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

} // namespace

// Counts each byte whose top two bits are not 10. For example, "né" is the bytes 6E C3 A9: C3 & C0
// is C0 and counts, A9 & C0 is 80 and does not, so the count is 2.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++count;
    return count;
}

void JobRegistry::add(long long id, const std::string& path, std::int64_t bytes,
                      Clock::time_point started, bool resumed) {
    // A job taken up again replaces what this run knew of it.
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                               [id](const JobRecord& job) { return job.id == id; }),
                jobs_.end());
    // The new record starts running, with no end, no result and queued false; mark_queued sets
    // queued afterwards.
    JobRecord job;
    job.id = id;
    job.path = path;
    job.bytes = bytes;
    job.started = started;
    job.resumed = resumed;
    jobs_.push_back(std::move(job));
}

void JobRegistry::mark_queued(long long id) {
    if (JobRecord* job = record(id))
        job->queued = true;
}

// The cause is set before finish because finish leaves it as it is. Ending at the start time gives
// a zero duration, and the null result leaves current_ unchanged.
void JobRegistry::refuse(long long id, FailureCause cause) {
    JobRecord* job = record(id);
    if (job == nullptr)
        return;
    job->progress.cause = cause;
    finish(id, JobRecord::Outcome::failed, nullptr, job->started);
}

void JobRegistry::update(long long id, const TransferProgress& progress) {
    if (JobRecord* job = record(id))
        job->progress = progress;
}

void JobRegistry::forget(long long id) {
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                               [id](const JobRecord& job) { return job.id == id; }),
                jobs_.end());
    // current() then reports no job, rather than an id the registry no longer holds.
    if (current_ == id)
        current_ = 0;
}

void JobRegistry::finish(long long id, JobRecord::Outcome outcome,
                         std::shared_ptr<const HeldResult> result, Clock::time_point at) {
    JobRecord* job = record(id);
    // An unknown id is ignored.
    if (job == nullptr)
        return;
    // Stage ended with no next poll, so the status shows nothing left to wait for.
    job->progress.stage = TransferStage::ended;
    job->progress.next_poll.reset();
    job->outcome = outcome;
    job->ended = at;
    // A null result leaves any earlier text and chars untouched. A new one clears result_let_go
    // because its text is held in memory again.
    if (result) {
        job->chars = character_count(result->text());
        job->result = std::move(result);
        job->result_let_go = false;
        // A resumed job's text never becomes current, so current_ keeps the job that last set one.
        if (!job->resumed)
            current_ = id;
    }
    let_go_of_old_results();
}

// Walks from newest to oldest and skips records without a result. The first kept_results records
// that have one keep it, and each older one is marked let go and released. With 21 results, only
// the oldest is dropped, and since it then has no result, later passes skip it.
void JobRegistry::let_go_of_old_results() {
    std::size_t kept = 0;
    for (auto job = jobs_.rbegin(); job != jobs_.rend(); ++job) {
        if (!job->result)
            continue;
        if (++kept <= kept_results)
            continue;
        job->result_let_go = true;
        job->result.reset();
    }
}

bool JobRegistry::any_running() const {
    return std::any_of(jobs_.begin(), jobs_.end(), [](const JobRecord& job) {
        return job.outcome == JobRecord::Outcome::running;
    });
}

// Gives a copy of the record; the copy shares the result pointer with the registry's record.
std::optional<JobRecord> JobRegistry::find(long long id) const {
    const auto job = std::find_if(jobs_.rbegin(), jobs_.rend(),
                                  [id](const JobRecord& kept) { return kept.id == id; });
    if (job == jobs_.rend())
        return std::nullopt;
    return *job;
}

// The pointer stays valid only until jobs_ next changes, for example at the next add or forget.
JobRecord* JobRegistry::record(long long id) {
    const auto job = std::find_if(jobs_.rbegin(), jobs_.rend(),
                                  [id](const JobRecord& kept) { return kept.id == id; });
    return job == jobs_.rend() ? nullptr : &*job;
}

json JobRegistry::status(Clock::time_point now) const {
    json jobs = json::array();
    // Stops after listed_jobs entries, so older jobs never appear in a status.
    for (auto job = jobs_.rbegin(); job != jobs_.rend() && jobs.size() < listed_jobs; ++job)
        jobs.push_back(job_status_json(*job, job->id == current_));
    return {{"now", milliseconds(now)}, {"jobs", std::move(jobs)}};
}

// Absent end and poll times, and a cause of none, become null rather than being left out.
json job_status_json(const JobRecord& job, bool current) {
    const TransferProgress& progress = job.progress;
    const FailureCause cause = progress.cause;
    json status = {{"id", job.id},
                   {"file", base_name(job.path)},
                   {"path", job.path},
                   {"bytes", job.bytes},
                   {"started", milliseconds(job.started)},
                   {"ended", milliseconds_or_null(job.ended)},
                   {"stage", stage_name(progress.stage)},
                   {"slices_sent", progress.slices_sent},
                   {"slices_total", progress.slices_total},
                   {"bytes_sent", progress.bytes_sent},
                   {"service", progress.service},
                   {"polls", progress.polls},
                   {"next_poll", milliseconds_or_null(progress.next_poll)},
                   {"outcome", outcome_json(job.outcome)},
                   {"cause", cause == FailureCause::none ? json(nullptr) : json(cause_name(cause))},
                   {"chars", job.chars},
                   {"current", current},
                   {"resumed", job.resumed},
                   {"queued", job.queued}};
    // Only while the service is not answering.
    if (progress.away_until && job.outcome == JobRecord::Outcome::running)
        status["away_until"] = milliseconds(*progress.away_until);
    return status;
}
