#pragma once

#include "held_result.h"
#include "transfer_progress.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Clock = std::chrono::system_clock;

// One transfer of this run, from its start_transfer call to its end.
struct JobRecord {
    enum class Outcome { running, completed, failed };

    long long id = 0;
    std::string path;
    std::int64_t bytes = 0; // the file's size at the start
    Clock::time_point started;
    std::optional<Clock::time_point> ended;
    TransferProgress progress;
    Outcome outcome = Outcome::running;
    // The result text it set, with its sentences, if it set one: shared with
    // the result text and every copy of the record, never copied itself.
    std::shared_ptr<const HeldResult> result;
    bool resumed = false;       // taken up again from the library
    bool queued = false;        // started by the queue, not by the page
    bool result_let_go = false; // result dropped: newer results took its place
    std::size_t chars = 0;      // the characters of its text, counted once
};

// A job as transfer_status lists it; `current` when its text is the result text.
nlohmann::json job_status_json(const JobRecord& job, bool current);

// The jobs of this run, for the page. Not locked: its owner guards it, so
// that the current job and the result text change together.
class JobRegistry {
  public:
    // How many of the newest jobs a status lists, and how many of the newest
    // results stay in memory; an older job's result is let go.
    static constexpr std::size_t listed_jobs = 20;
    static constexpr std::size_t kept_results = 20;

    // Ids are the library's, so a job keeps its id across runs.
    void add(long long id, const std::string& path, std::int64_t bytes, Clock::time_point started,
             bool resumed = false);
    // A job that the queue started.
    void mark_queued(long long id);
    // A job refused before it started: it ends the moment it began, with its cause.
    void refuse(long long id, FailureCause cause);
    void update(long long id, const TransferProgress& progress);
    // Drops a job removed from the library; the result text stays.
    void forget(long long id);
    // A job that sets a text becomes the current one, unless it was taken up again.
    void finish(long long id, JobRecord::Outcome outcome, std::shared_ptr<const HeldResult> result,
                Clock::time_point at);
    // The job whose text return_data gives; 0 for none.
    long long current() const { return current_; }

    bool any_running() const;
    // Nothing for an id this run never gave.
    std::optional<JobRecord> find(long long id) const;
    // {"now": MS, "jobs": [...]}, newest first.
    nlohmann::json status(Clock::time_point now) const;

  private:
    JobRecord* record(long long id);
    void let_go_of_old_results();

    std::vector<JobRecord> jobs_; // oldest first
    long long current_ = 0;       // the job whose text return_data gives; 0 for none
};

// Characters of a UTF-8 text: every byte that does not continue a character.
std::size_t character_count(std::string_view text);
