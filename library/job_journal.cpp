#include "job_journal.h"

bool worth_journaling(const TransferProgress& before, const TransferProgress& now) {
    return now.stage != TransferStage::ended &&
           (now.stage != before.stage || now.task_id != before.task_id ||
            now.slices_sent != before.slices_sent || now.slices_total != before.slices_total ||
            now.polls != before.polls || now.blips != before.blips);
}

bool merge_sent(const TransferProgress& progress) {
    return progress.stage == TransferStage::processing || progress.stage == TransferStage::fetching;
}

bool file_unchanged(const StoredJob& job) {
    const std::optional<FileSnapshot> now = snapshot_of(std::filesystem::path(job.path));
    return now && job.mtime_ns && now->bytes == job.bytes && now->mtime_ns == *job.mtime_ns;
}

namespace {

bool broke_on_the_way(FailureCause cause) {
    return cause == FailureCause::service_unreachable || cause == FailureCause::stalled ||
           cause == FailureCause::reply_malformed || cause == FailureCause::file_unreadable;
}

} // namespace

bool polls_again(const StoredJob& job) {
    if (job.outcome == StoredOutcome::running || job.progress.task_id.empty())
        return false;
    const FailureCause cause = job.progress.cause;
    if (cause == FailureCause::result_refused)
        return true;
    return job.merge_sent && broke_on_the_way(cause);
}

bool uploads_on(const StoredJob& job) {
    if (job.progress.task_id.empty() || job.merge_sent || !file_unchanged(job))
        return false;
    return job.outcome == StoredOutcome::running ||
           (job.outcome == StoredOutcome::failed && broke_on_the_way(job.progress.cause));
}

bool has_result(const StoredJob& job) {
    return job.outcome == StoredOutcome::completed && job.text &&
           job.progress.cause == FailureCause::none;
}
