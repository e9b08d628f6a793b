/*
 * Runs one transcription job from start to end for the page. begin_transfer records the job in the
 * library and in jobs_; then refuse_transfer ends it at once, or run_job drives the request, whose
 * progress reaches note_progress and whose outcome conclude turns into a held result for end_job.
 * Library writes go through journal, which prints a failure to stderr and goes on, so a job runs
 * even when its library record is lost. fields_mutex_ guards jobs_, res and unkept_jobs_, and no
 * library write or page call happens while it is held.
 */
#include "api.h"
#include "console_log.h"
#include "file_handle.h"
#include "job_journal.h"
#include "library_records.h"
#include "page_statements.h"

#include <cstdio>
#include <exception>

namespace {

// Held as the result of a job whose outcome is not completed; the next line is what is logged
// then.
constexpr const char* job_failed_text = "音频解析错误，请重新上传";
constexpr const char* job_failed_log = "cuowu";

// Ids for jobs the library could not take, far above any it gives.
constexpr long long first_unkept_id = 1000000000000000LL;

} // namespace

void API::start_transfer(const std::string& path) {
    const JobInputs inputs = begin_transfer(path);
    // Credentials are checked before the path, so a job with neither fails as missing_credentials.
    if (inputs.appid.empty() || inputs.secret_key.empty()) {
        refuse_transfer(inputs.job_id, FailureCause::missing_credentials, start_error_statement);
        return;
    }
    if (path.empty()) {
        refuse_transfer(inputs.job_id, FailureCause::missing_file, open_error_statement);
        return;
    }
    run_statement_(busy_statement);
    // Any exception from the request ends the job as failed, with no result.
    try {
        run_job(inputs, path);
    } catch (const std::exception&) {
        // The page only learns that the job broke; its record keeps the cause.
        end_job(inputs.job_id, JobRecord::Outcome::failed);
        run_statement_(start_error_statement);
    }
}

void API::journal(const std::function<void(JobLibrary&)>& write) {
    try {
        write(*library_);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "job library: %s\n", error.what());
    }
}

API::JobInputs API::begin_transfer(const std::string& path) {
    const std::optional<FileSnapshot> file =
        path.empty() ? std::nullopt : snapshot_of(std::filesystem::path(path));
    const auto now = Clock::now();
    long long id = 0;
    // id stays 0 when the library throws, since journal catches it.
    journal([&](JobLibrary& library) { id = library.create_job(path, file, epoch_ms(now)); });
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    if (id == 0)
        id = first_unkept_id + unkept_jobs_++;
    target = path;
    jobs_.add(id, path, file ? file->bytes : 0, now);
    return {appid, secret_key, id};
}

void API::refuse_transfer(long long job_id, FailureCause cause, const std::string& statement) {
    Clock::time_point started;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        jobs_.refuse(job_id, cause);
        // begin_transfer added this job, so the lookup finds it; its start time dates the
        // journal's end.
        started = jobs_.find(job_id)->started;
    }
    journal([&](JobLibrary& library) {
        library.journal_end(job_id, StoredOutcome::failed, cause, nullptr, {}, epoch_ms(started));
    });
    tell_job_changed(job_id);
    run_statement_(statement);
}

RequestApi API::observed_request(long long job_id, const Credentials& credentials,
                                 const std::string& path) {
    RequestApi request = make_request_api_(credentials.appid, credentials.appsecret, path);
    // Each progress report of this request reaches note_progress with this job's id.
    request.set_observer(
        [this, job_id](const TransferProgress& progress) { note_progress(job_id, progress); });
    return request;
}

void API::run_job(const JobInputs& inputs, const std::string& path) {
    RequestApi request = observed_request(inputs.job_id, {inputs.appid, inputs.secret_key}, path);
    const JobOutcome outcome = request.all_api_request();
    run_statement_(conclude(inputs.job_id, request, outcome) ? transfer_done_statement
                                                             : transfer_failed_statement);
}

bool API::conclude(long long job_id, RequestApi& request, const JobOutcome& outcome) {
    // Any outcome but completed is logged and stored as failed, and the page is told the transfer
    // failed.
    if (outcome.kind != JobOutcome::Kind::completed) {
        log_line(job_failed_log);
        end_job(job_id, JobRecord::Outcome::failed,
                std::make_shared<const HeldResult>(std::string(job_failed_text)));
        return false;
    }
    std::string text = request.finall_result(outcome.task_id);
    // The data text goes as soon as its sentences are read.
    auto result = std::make_shared<const HeldResult>(
        HeldResult::read(std::move(text), request.take_result_data(), most_result_sentences));
    end_job(job_id, JobRecord::Outcome::completed, std::move(result));
    return true;
}

void API::note_progress(long long job_id, const TransferProgress& progress) {
    bool worth = false;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        const std::optional<JobRecord> before = jobs_.find(job_id);
        // jobs_ always takes the new progress, but the library and page hear of it only when
        // worth_journaling judges the change against the previous progress; an unknown job is
        // never journaled.
        worth = before && worth_journaling(before->progress, progress);
        jobs_.update(job_id, progress);
    }
    if (!worth)
        return;
    journal([&](JobLibrary& library) {
        library.journal_progress(job_id, progress, merge_sent(progress));
    });
    tell_job_changed(job_id);
}

void API::end_job(long long job_id, JobRecord::Outcome outcome,
                  std::shared_ptr<const HeldResult> result) {
    const auto now = Clock::now();
    FailureCause cause = FailureCause::none;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        // The cause comes from the record's progress, and stays none when the job is not found.
        if (const std::optional<JobRecord> job = jobs_.find(job_id))
            cause = job->progress.cause;
    }
    // Kept before the page hears of the end.
    journal([&](JobLibrary& library) {
        library.journal_end(
            job_id, stored_outcome(outcome), cause, result ? &result->text() : nullptr,
            result ? result->sentences() : std::vector<SentenceView>{}, epoch_ms(now));
        // The user's corrections, made as edits: the service's words stay restorable.
        if (result && outcome == JobRecord::Outcome::completed &&
            library.apply_corrections(job_id) > 0)
            if (std::optional<HeldResult> corrected = library.result(job_id))
                result = std::make_shared<const HeldResult>(std::move(*corrected));
    });
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        const std::optional<JobRecord> job = jobs_.find(job_id);
        // A resumed job's result goes to its record only, leaving res as it was.
        if (result && job && !job->resumed)
            res = result;
        jobs_.finish(job_id, outcome, std::move(result), now);
    }
    // After the record has ended too, so that the status the page then asks for shows the end.
    tell_job_changed(job_id);
}
