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
        if (outcome.task_id.empty())
            outcome.task_id = entry.task_id;
        entry.outcome = std::move(outcome);
    }
    changed_.notify_all();
}

bool JobBoard::wait_ended(std::size_t file, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Entry& entry = entries_.at(file);
    return changed_.wait_for(lock, patience, [&] { return entry.outcome.has_value(); });
}

std::optional<FileOutcome> JobBoard::take_ended(std::size_t file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_.at(file);
    if (entry.state != State::ended)
        return std::nullopt;
    entry.state = State::taken;
    FileOutcome taken = std::move(*entry.outcome);
    // What the interrupt asks of it stays; the outputs go with the writer.
    entry.outcome = FileOutcome{taken.completed, {}, taken.failure, taken.task_id, taken.kept};
    return taken;
}

void JobBoard::settled(std::size_t file, bool completed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.at(file).completed = completed;
}

bool JobBoard::completed(std::size_t file) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.at(file).completed;
}

std::vector<JobBoard::Unfinished> JobBoard::unfinished() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Unfinished> left;
    for (std::size_t file = 0; file < entries_.size(); ++file) {
        const Entry& entry = entries_[file];
        const bool failed = entry.outcome && !entry.outcome->completed;
        if (entry.state != State::taken && !failed)
            left.push_back({file, entry.state != State::waiting, entry.task_id});
    }
    return left;
}
