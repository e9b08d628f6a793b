#include "job_journal.h"

#include <sys/stat.h>

bool worth_journaling(const TransferProgress& before, const TransferProgress& now) {
    return now.stage != TransferStage::ended &&
           (now.stage != before.stage || now.task_id != before.task_id ||
            now.slices_sent != before.slices_sent || now.slices_total != before.slices_total ||
            now.polls != before.polls);
}

bool merge_sent(const TransferProgress& progress) {
    return progress.stage == TransferStage::processing || progress.stage == TransferStage::fetching;
}

bool file_unchanged(const StoredJob& job) {
    const std::optional<FileSnapshot> now = snapshot_of(std::filesystem::path(job.path));
    return now && job.mtime_ns && now->bytes == job.bytes && now->mtime_ns == *job.mtime_ns;
}

bool fd_matches_job(int fd, const StoredJob& job) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    const std::optional<FileSnapshot> now = snapshot_of(info);
    return now && job.mtime_ns && job.device && job.inode && now->bytes == job.bytes &&
           now->mtime_ns == *job.mtime_ns && now->device == *job.device && now->inode == *job.inode;
}

bool polls_again(const StoredJob& job) {
    if (job.outcome == StoredOutcome::running || job.progress.task_id.empty())
        return false;
    const FailureCause cause = job.progress.cause;
    if (cause == FailureCause::result_refused)
        return true;
    const bool broke_on_the_way =
        cause == FailureCause::service_unreachable || cause == FailureCause::stalled ||
        cause == FailureCause::reply_malformed || cause == FailureCause::file_unreadable;
    return job.merge_sent && broke_on_the_way;
}

bool has_result(const StoredJob& job) {
    return job.outcome == StoredOutcome::completed && job.text &&
           job.progress.cause == FailureCause::none;
}
