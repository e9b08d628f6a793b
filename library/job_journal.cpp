/*
 * Rules for keeping jobs in the library: which progress reports are worth storing, whether an open
 * file is still the stored job's audio file, whether a stored job may be polled again, and whether
 * it holds a result.
 */
#include "job_journal.h"

#include <sys/stat.h>

bool worth_journaling(const TransferProgress& before, const TransferProgress& now) {
    // A change in byte counts alone is not news, and an ended report is never journaled here.
    return now.stage != TransferStage::ended &&
           (now.stage != before.stage || now.task_id != before.task_id ||
            now.slices_sent != before.slices_sent || now.slices_total != before.slices_total ||
            now.polls != before.polls);
}

bool merge_sent(const TransferProgress& progress) {
    // True only in the processing and fetching stages.
    return progress.stage == TransferStage::processing || progress.stage == TransferStage::fetching;
}

std::optional<FileSnapshot> kept_file(const StoredJob& job) {
    // A job stored without an mtime, device or inode cannot be compared, so it gets no snapshot.
    if (!job.mtime_ns || !job.device || !job.inode)
        return std::nullopt;
    FileSnapshot kept;
    kept.bytes = job.bytes;
    kept.mtime_ns = job.mtime_ns;
    kept.device = *job.device;
    kept.inode = *job.inode;
    return kept;
}

bool fd_matches(int fd, const std::optional<FileSnapshot>& kept) {
    struct stat info {};
    // No snapshot, a snapshot without mtime, a negative descriptor or a failing fstat all count as
    // a different file.
    if (!kept || !kept->mtime_ns || fd < 0 || ::fstat(fd, &info) != 0)
        return false;
    const std::optional<FileSnapshot> now = snapshot_of(info);
    // Size, modification time, device and inode must all match the stored values.
    return now && now->bytes == kept->bytes && now->mtime_ns == kept->mtime_ns &&
           now->device == kept->device && now->inode == kept->inode;
}

bool fd_matches_job(int fd, const StoredJob& job) {
    return fd_matches(fd, kept_file(job));
}

bool polls_again(const StoredJob& job) {
    // A running job, or one never given a task id, has nothing to poll.
    if (job.outcome == StoredOutcome::running || job.progress.task_id.empty())
        return false;
    const FailureCause cause = job.progress.cause;
    // A refused result is polled again whatever its stage; failures from an unreachable service, a
    // stall, a malformed reply or an unreadable file are polled again only when the job's
    // merge_sent is set.
    if (cause == FailureCause::result_refused)
        return true;
    const bool broke_on_the_way =
        cause == FailureCause::service_unreachable || cause == FailureCause::stalled ||
        cause == FailureCause::reply_malformed || cause == FailureCause::file_unreadable;
    return job.merge_sent && broke_on_the_way;
}

bool has_result(const StoredJob& job) {
    // A completed job with text but a failure cause still set does not count as a result.
    return job.outcome == StoredOutcome::completed && job.text &&
           job.progress.cause == FailureCause::none;
}
