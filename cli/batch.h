#pragma once

#include "cli_options.h"
#include "credential_file.h"
#include "job_board.h"
#include "output_folder.h"
#include "progress_display.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* program_name = "ruvasto-cli";

inline constexpr int exit_completed = 0;
inline constexpr int exit_some_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_interrupted = 130;

// Every file of one run: up to --jobs of them at once, each through one
// RequestApi on a thread of its own, the outputs written in the order given.
class Batch {
  public:
    Batch(const CliOptions& options, Credentials credentials, std::optional<OutputFolder> folder,
          ProgressDisplay& display);

    // Runs the whole batch and gives the exit status.
    int run();
    // What to say about the files left when the run is cut short, one line each.
    std::vector<std::string> unfinished_lines() const;

  private:
    void work();
    FileOutcome transcribe(std::size_t file);
    bool emit(std::size_t file, const FileOutcome& outcome);
    void write_out(std::size_t file, const FileOutcome& outcome);

    const CliOptions& options_;
    const Credentials credentials_;
    const std::optional<OutputFolder> folder_;
    ProgressDisplay& display_;
    JobBoard board_;
    std::atomic<std::size_t> next_file_{0};
    bool header_written_ = false;
};

// The line that names a failed file and its cause.
std::string failure_line(const std::string& file, const FileOutcome& outcome);
