#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// How one file's job ended: its outputs, or why it failed.
struct FileOutcome {
    bool completed = false;
    std::vector<std::string> outputs; // one per format when completed
    std::string failure;              // plain words otherwise
    std::string task_id;              // when the service gave one
    bool kept = false;                // its outputs were in the --out folder already
};

// Where every file of the batch stands, shared by the job threads, the writer
// and the interrupt. Safe from any thread.
class JobBoard {
  public:
    explicit JobBoard(std::size_t files);

    void started(std::size_t file);
    void note_task(std::size_t file, const std::string& task_id);
    void ended(std::size_t file, FileOutcome outcome);
    // Whether the file's job has ended, waiting at most `patience`.
    bool wait_ended(std::size_t file, std::chrono::milliseconds patience);
    // An ended file's outcome, handed over once to whoever writes it out.
    std::optional<FileOutcome> take_ended(std::size_t file);
    // The file taken is out: whether it counts as completed.
    void settled(std::size_t file, bool completed);
    bool completed(std::size_t file) const;

    // For each file whose output is not out yet and that did not fail: its
    // number and the task the service keeps for it ("" before it has one).
    struct Unfinished {
        std::size_t file;
        bool started;
        std::string task_id;
    };
    std::vector<Unfinished> unfinished() const;

  private:
    enum class State { waiting, running, ended, taken };
    struct Entry {
        State state = State::waiting;
        std::string task_id;
        std::optional<FileOutcome> outcome;
        bool completed = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};
