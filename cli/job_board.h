#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// How one file's job ended: its output text, or why it failed.
struct FileOutcome {
    bool completed = false;
    std::string text;    // the output when completed
    std::string failure; // plain words otherwise
    std::string task_id; // when the service gave one
};

// Where every file of the batch stands, shared by the job threads, the writer
// and the interrupt. Safe from any thread.
class JobBoard {
  public:
    explicit JobBoard(std::size_t files);

    void started(std::size_t file);
    void note_task(std::size_t file, const std::string& task_id);
    void ended(std::size_t file, FileOutcome outcome);
    // The file's outcome once its job has ended, waiting at most `patience`;
    // its text is handed over, so ask once it has come.
    std::optional<FileOutcome> outcome(std::size_t file, std::chrono::milliseconds patience);
    void written(std::size_t file);

    // For each file whose output is not out yet and that did not fail: its
    // number and the task the service keeps for it ("" before it has one).
    struct Unfinished {
        std::size_t file;
        bool started;
        std::string task_id;
    };
    std::vector<Unfinished> unfinished() const;

  private:
    enum class State { waiting, running, ended, written };
    struct Entry {
        State state = State::waiting;
        std::string task_id;
        std::optional<FileOutcome> outcome;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};
