/*
 * Takes up jobs a previous run left unfinished and resumes single ended jobs. pick_up_interrupted
 * sends jobs still at the queued stage back to the queue and starts each other one on its own
 * task, each task holding the queue until it returns. run_taken_up then checks credentials and
 * picks one of three routes: polling a task whose merge was sent, continuing an upload, or
 * restarting from preparation. Every route journals the reopened state, tells the page, and
 * concludes through the request it built.
 */
#include "api.h"
#include "job_journal.h"
#include "library_records.h"

#include <exception>
#include <stdexcept>

void API::pick_up_interrupted(const Spawn& spawn) {
    std::vector<StoredJob> unfinished;
    try {
        unfinished = library_->claim_unfinished();
    } catch (const std::exception&) {
        unfinished.clear(); // a library that cannot be read now has nothing to take up
    }
    std::vector<StoredJob> interrupted;
    std::vector<QueuedJob> waiting;
    // Only the stage decides: queued jobs re-enter the queue with the file they kept, every other
    // stage is taken up directly.
    for (StoredJob& job : unfinished) {
        if (job.progress.stage == TransferStage::queued)
            waiting.push_back({job.id, job.path, job.bytes, job.created_ms, kept_file(job)});
        else
            interrupted.push_back(std::move(job));
    }
    const auto now = Clock::now();
    {
        // picked_up_ and the job records change together under the fields lock.
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        picked_up_ = static_cast<int>(interrupted.size());
        for (const StoredJob& job : interrupted)
            jobs_.add(job.id, job.path, job.bytes, now, true);
    }
    // While the queue has no spawn yet, add only stores these; serve at the end starts them once
    // the holds taken below are released.
    queue_.add(std::move(waiting));
    for (const StoredJob& job : interrupted) {
        if (job.merge_sent) {
            spawn_before_queue(spawn, [this, job] { run_taken_up(job, TakeUp::poll_task); });
        } else if (uploads_on(job)) {
            spawn_before_queue(spawn, [this, job] { run_taken_up(job, TakeUp::upload_on); });
        } else {
            // The upload's own check tells a file gone from one changed.
            spawn_before_queue(spawn, [this, job] { run_taken_up(job, TakeUp::from_preparation); });
        }
    }
    queue_.serve(spawn);
}

// Most often the job taken up is the one the queue was running: the jobs
// queued after it wait for it, as they did before.
void API::spawn_before_queue(const Spawn& spawn, std::function<void()> task) {
    // The hold comes before the spawn so the queue cannot start a job in between; if spawn throws,
    // the hold is given back before rethrowing.
    queue_.hold();
    try {
        spawn([this, task = std::move(task)] {
            task();
            queue_.release();
        });
    } catch (const std::exception&) {
        queue_.release();
        throw;
    }
}

void API::resume_job(const std::string& id) {
    const StoredJob job = ended_job(decimal_argument(id), [this](const StoredJob& ended) {
        jobs_.add(ended.id, ended.path, ended.bytes, Clock::now(), true);
    });
    // A resumed job picks its route with polls_again rather than merge_sent.
    run_taken_up(job, polls_again(job)  ? TakeUp::poll_task
                      : uploads_on(job) ? TakeUp::upload_on
                                        : TakeUp::from_preparation);
}

Credentials API::current_credentials() {
    // Both values are copied under one lock so the pair is consistent.
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    return {appid, secret_key};
}

void API::end_with_cause(long long job_id, FailureCause cause) {
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        // The cause is recorded only if the job is still in jobs_; end_job runs either way.
        if (const std::optional<JobRecord> job = jobs_.find(job_id)) {
            TransferProgress progress = job->progress;
            progress.cause = cause;
            jobs_.update(job_id, progress);
        }
    }
    end_job(job_id, JobRecord::Outcome::failed);
}

void API::run_taken_up(const StoredJob& job, TakeUp take_up) {
    const Credentials credentials = current_credentials();
    if (credentials.appid.empty() || credentials.appsecret.empty()) {
        end_with_cause(job.id, FailureCause::missing_credentials);
        return;
    }
    try {
        if (take_up == TakeUp::poll_task)
            poll_taken_up(job, credentials);
        else if (take_up == TakeUp::upload_on)
            upload_taken_up(job, credentials);
        else
            restart_taken_up(job, credentials);
    } catch (const std::exception&) {
        end_job(job.id, JobRecord::Outcome::failed);
    }
}

void API::poll_taken_up(const StoredJob& job, const Credentials& credentials) {
    journal(
        [&](JobLibrary& library) { library.reopen_for_polling(job.id, epoch_ms(Clock::now())); });
    tell_job_changed(job.id);
    RequestApi request = observed_request(job.id, credentials, job.path);
    // The job's stored blips and their start carry over into the new request.
    request.carry_blips(job.progress.blips, job.progress.blips_since);
    const JobOutcome outcome = request.poll_known_task(job.progress.task_id, job.bytes);
    conclude(job.id, request, outcome);
}

void API::upload_taken_up(const StoredJob& job, const Credentials& credentials) {
    journal(
        [&](JobLibrary& library) { library.reopen_for_upload(job.id, epoch_ms(Clock::now())); });
    tell_job_changed(job.id);
    RequestApi request = observed_request(job.id, credentials, job.path);
    request.carry_blips(job.progress.blips, job.progress.blips_since);
    // The rest is sent only from the file the job kept, or the job fails before any call.
    request.set_file_check([file = kept_file(job)](int fd) { return fd_matches(fd, file); });
    conclude(job.id, request,
             request.resume_upload(job.progress.task_id, job.bytes, job.progress.slices_sent));
}

void API::restart_taken_up(const StoredJob& job, const Credentials& credentials) {
    // The job starts again with the file it kept, or fails before any call.
    const std::optional<FileSnapshot> file = kept_file(job);
    journal(
        [&](JobLibrary& library) { library.restart_job(job.id, file, epoch_ms(Clock::now())); });
    tell_job_changed(job.id);
    RequestApi request = observed_request(job.id, credentials, job.path);
    request.set_file_check([file](int fd) { return fd_matches(fd, file); });
    conclude(job.id, request, request.all_api_request());
}
