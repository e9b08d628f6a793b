#pragma once

#include "transfer_progress.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How progress reaches standard error.
enum class ProgressMode {
    live,  // a terminal: one line per running file, redrawn in place
    lines, // anything else: one plain line per stage change and per poll
    quiet, // errors only
};

// Everything the batch writes to the two standard streams goes through here,
// so that live lines, log lines, errors and transcripts never cut into each
// other. Every line it writes is made safe for a terminal first (terminal_text.h):
// it may carry the service's words. Safe from any thread.
class ProgressDisplay {
  public:
    ProgressDisplay(ProgressMode mode, std::vector<std::string> names);

    // From a job's thread, for file number `file`.
    void report(std::size_t file, const TransferProgress& progress);
    // The file's job is over: its live line gives way to a last one, which
    // only errors show in quiet mode.
    void done(std::size_t file, std::string_view last_line);
    void failed(std::size_t file, std::string_view error_line);
    // Redraws the live lines so that countdowns move.
    void tick();
    // One line on standard error in every mode.
    void error(std::string_view line);
    // Runs `write` with the live lines out of the way and nothing else writing.
    void exclusive(const std::function<void()>& write);

  private:
    struct FileLine {
        std::optional<TransferProgress> last;
        std::optional<std::chrono::steady_clock::time_point> upload_start;
        bool running = false;
    };

    std::string live_text(const std::string& name, const FileLine& line) const;
    void above_live(std::string_view text);
    void erase_live();
    void draw_live();

    const ProgressMode mode_;
    const std::vector<std::string> names_;
    std::vector<FileLine> lines_;
    std::size_t drawn_ = 0;
    std::chrono::steady_clock::time_point last_draw_{};
    std::mutex mutex_;
};

// The plain line for a report, or nothing when it tells nothing new after
// `previous`: the same stage and, while processing, the same poll.
std::optional<std::string> plain_progress_line(const std::string& name,
                                               const TransferProgress& progress,
                                               const std::optional<TransferProgress>& previous);

// The live line's text, without the file's name; `upload_seconds` is how long
// the upload has run.
std::string live_progress_text(const TransferProgress& progress, double upload_seconds,
                               std::chrono::system_clock::time_point now);
