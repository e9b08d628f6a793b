#pragma once

#include "cli_options.h"
#include "credential_file.h"
#include "job_board.h"
#include "job_library.h"
#include "output_folder.h"
#include "progress_display.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* program_name = "ruvasto-cli";

inline constexpr int exit_completed = 0;
inline constexpr int exit_some_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_interrupted = 130;

// Now, in the milliseconds since the epoch that the library keeps.
std::int64_t now_ms();

// Every file of one run: up to --jobs of them at once, each through one
// RequestApi on a thread of its own. Files in --out are written as their jobs
// end; standard output takes them in the order given. With a library, each
// job is journaled as the window journals it, and a file given again is taken
// up where it stopped or written from what the library keeps.
class Batch {
  public:
    // `library` may be null: nothing is kept. With `resume_id` the one file
    // is that job's and the job is taken up as it stands.
    Batch(const CliOptions& options, Credentials credentials, std::optional<OutputFolder> folder,
          ProgressDisplay& display, JobLibrary* library = nullptr,
          std::optional<long long> resume_id = std::nullopt);

    // Runs the whole batch and gives the exit status.
    int run();
    // For the interrupt, with the display held: writes every output that is
    // ready and not yet out, whole, in the order given.
    void write_finished();
    // What to say about the files left when the run is cut short, one line each.
    std::vector<std::string> unfinished_lines() const;

  private:
    // Where a file's job starts.
    struct JobStart {
        enum class Kind { fresh, stored_result, poll_task, upload_on, from_preparation, refused };
        Kind kind = Kind::fresh;
        StoredJob job;       // the library's, unless fresh
        std::string refusal; // why not, when refused
    };

    void work();
    FileOutcome transcribe(std::size_t file);
    JobStart plan(std::size_t file);
    JobStart taken_up(const JobLibrary::Claim& claim) const;
    FileOutcome from_library(std::size_t file, const StoredJob& job);
    FileOutcome run_job(std::size_t file, const JobStart& start);
    void journal(const std::function<void(JobLibrary&)>& write);
    void emit(std::size_t file);
    // Writes a taken outcome; the words of a failed write, or nothing.
    std::optional<std::string> write_out(std::size_t file, const FileOutcome& outcome);

    const CliOptions& options_;
    const Credentials credentials_;
    const std::optional<OutputFolder> folder_;
    ProgressDisplay& display_;
    JobLibrary* const library_;
    const std::optional<long long> resume_id_;
    JobBoard board_;
    std::atomic<std::size_t> next_file_{0};
    std::atomic<bool> journal_failed_{false};
    bool header_written_ = false;
};

// The line that names a failed file and its cause.
std::string failure_line(const std::string& file, const FileOutcome& outcome);
