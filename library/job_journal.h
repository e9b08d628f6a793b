#pragma once

#include "job_library.h"
#include "transfer_progress.h"

// How a job is journaled and taken up again, the same for the window and the
// command line, so that either can finish what the other began.

// Steps the journal keeps: each commits before the next service call. Bytes
// moving within a slice are for the display only.
bool worth_journaling(const TransferProgress& before, const TransferProgress& now);

// Polling starts once the merge call has returned.
bool merge_sent(const TransferProgress& progress);

// The file open at `fd` is the job's own: a regular file with the device,
// inode, size and modification time the journal kept. A job journaled without
// them (by an older program) matches no file. Call it on the descriptor the
// bytes are then read from, so that nothing can be swapped in between.
bool fd_matches_job(int fd, const StoredJob& job);
// The same against a snapshot; none matches no file.
bool fd_matches(int fd, const std::optional<FileSnapshot>& kept);
// The file as the journal kept it, when it kept all of it.
std::optional<FileSnapshot> kept_file(const StoredJob& job);

// Whether taking the job up again polls its own task: its merge was sent and
// it ended on the way to its result, or its result call was refused.
bool polls_again(const StoredJob& job);

// A job ended with its result in full: a refused result call is no result.
bool has_result(const StoredJob& job);
