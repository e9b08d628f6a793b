/*
 * Tracks each file of the batch through waiting, running, ended and written, with its service task
 * id and outcome, all under one mutex. Job threads call started, note_task and ended; the writer
 * waits in outcome and then calls written; unfinished takes a snapshot of the board. Every call
 * indexes with at, so a file number past the count given to the constructor throws.
 */
#include "job_board.h"

JobBoard::JobBoard(std::size_t files) : entries_(files) {}

void JobBoard::started(std::size_t file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.at(file).state = State::running;
}

void JobBoard::note_task(std::size_t file, const std::string& task_id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!task_id.empty())
        entries_.at(file).task_id = task_id;
}

void JobBoard::ended(std::size_t file, FileOutcome outcome) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_.at(file);
        entry.state = State::ended;
        // An outcome that arrives without a task id takes the one note_task kept, so a late
        // failure still names its task.
        if (outcome.task_id.empty())
            outcome.task_id = entry.task_id;
        entry.outcome = std::move(outcome);
    }
    changed_.notify_all();
}

std::optional<FileOutcome> JobBoard::outcome(std::size_t file, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    Entry& entry = entries_.at(file);
    changed_.wait_for(lock, patience, [&] { return entry.outcome.has_value(); });
    if (!entry.outcome)
        return std::nullopt;
    // The text is moved out before the copy so the transcript is not duplicated; the board keeps
    // an empty text, so a second call gets it blank.
    std::string text = std::move(entry.outcome->text);
    FileOutcome outcome = *entry.outcome;
    outcome.text = std::move(text);
    return outcome;
}

void JobBoard::written(std::size_t file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.at(file).state = State::written;
}

std::vector<JobBoard::Unfinished> JobBoard::unfinished() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Unfinished> left;
    for (std::size_t file = 0; file < entries_.size(); ++file) {
        const Entry& entry = entries_[file];
        // A file whose job ended without completing is left out whatever its state; started is
        // true for any state past waiting.
        const bool failed = entry.outcome && !entry.outcome->completed;
        if (entry.state != State::written && !failed)
            left.push_back({file, entry.state != State::waiting, entry.task_id});
    }
    return left;
}
