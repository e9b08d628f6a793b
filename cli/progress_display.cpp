/*
 * Turns transfer progress reports into text on standard error in one of three modes. Job threads
 * call report, done and failed with their file number. Every public method takes the one mutex, so
 * the per-file lines, the count of drawn live lines and the time of the last draw change under one
 * thread at a time. In live mode a block with one line per running file sits at the bottom:
 * anything else is written by erasing the block with cursor moves, writing, then drawing the block
 * again. In lines mode, report writes a plain line only when plain_progress_line finds something
 * new.
 */
#include "progress_display.h"

#include "terminal_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Redraws on a mere byte count no more often than this.
constexpr std::chrono::milliseconds live_redraw_interval{100};
constexpr std::size_t fallback_terminal_columns = 80;
constexpr std::size_t fallback_terminal_rows = 24;
constexpr double mebibyte = 1024.0 * 1024.0;

// One decimal place of mebibytes: 1572864 bytes gives "1.5". The buffer is wide enough for any
// int64 formatted this way.
std::string mib(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(bytes) / mebibyte);
    return text;
}

// The service's description and share done, each when it gave them.
std::string service_words(const nlohmann::json& service) {
    std::string words;
    if (!service.is_object())
        return words;
    const auto desc = service.find("desc");
    if (desc != service.end() && desc->is_string())
        words = desc->get<std::string>();
    const auto done = service.find("done");
    if (done != service.end() && done->is_number()) {
        // The share is clamped so any value from the service prints as 0 to 100; 0.426 rounds to
        // "43%".
        const double share = std::clamp(done->get<double>(), 0.0, 1.0);
        words += (words.empty() ? "" : " ") + std::to_string(std::lround(share * 100)) + "%";
    }
    return words;
}

std::optional<long> seconds_to_next_poll(const TransferProgress& progress,
                                         std::chrono::system_clock::time_point now) {
    if (!progress.next_poll)
        return std::nullopt;
    // The wait is rounded up and never negative: 2.1 s left shows 3, and a poll time already past
    // shows 0.
    const auto left = std::chrono::duration<double>(*progress.next_poll - now).count();
    return std::max(0L, static_cast<long>(std::ceil(left)));
}

std::string slices(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " slice" : " slices");
}

std::string plain_text(const TransferProgress& progress) {
    std::string stage = stage_name(progress.stage);
    switch (progress.stage) {
    case TransferStage::uploading:
        return stage + " " + mib(progress.bytes_total) + " MiB in " +
               slices(progress.slices_total) + " to task " + progress.task_id;
    case TransferStage::processing: {
        // Before the first poll, only the stage name is shown.
        if (progress.polls == 0)
            return stage;
        std::string line = stage + ", poll " + std::to_string(progress.polls);
        const std::string words = service_words(progress.service);
        if (!words.empty())
            line += ": " + words;
        if (const auto left = seconds_to_next_poll(progress, std::chrono::system_clock::now()))
            line += ", next poll in " + std::to_string(*left) + " s";
        return line;
    }
    case TransferStage::fetching:
        return stage + " the result";
    default:
        return stage;
    }
}

// Display columns of UTF-8 text, counting East Asian characters as two.
std::size_t columns_of(unsigned int code) {
    return code >= 0x1100 &&
                   (code <= 0x115F || (code >= 0x2E80 && code <= 0xA4CF) ||
                    (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                    (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                    (code >= 0xFFE0 && code <= 0xFFE6) || code >= 0x1F300)
               ? 2
               : 1;
}

// Cuts the text to fit the terminal: a wrapped line would leave the cursor
// where the next redraw does not expect it.
std::string fit_width(const std::string& text, std::size_t width) {
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        // The length comes from the lead byte alone, without checking the continuation bytes. A
        // lead of 0xE4 gives 3 and keeps its low four bits.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        unsigned int code = lead < 0x80 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        // Control bytes take no column; every other character takes the one or two columns that
        // columns_of gives.
        const std::size_t columns = lead < 0x20 ? 0 : columns_of(code);
        // The loop stops before the first character that would pass the width, so a two-column
        // character at the edge is dropped whole.
        if (used + columns > width)
            break;
        used += columns;
        at += length;
    }
    // min keeps substr in range when the last character's length runs past the end of the text.
    return text.substr(0, std::min(at, text.size()));
}

struct TerminalSize {
    std::size_t columns; // usable: the last one would wrap the line
    std::size_t rows;
};

TerminalSize terminal_size() {
    winsize size{};
    // A width of one column or a height of two rows or fewer is not trusted, because draw_live
    // keeps two rows free; the 80 by 24 fallback applies instead.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && size.ws_row > 2)
        return {size.ws_col - 1u, size.ws_row};
    return {fallback_terminal_columns - 1u, fallback_terminal_rows};
}

void write_stderr(std::string_view text) {
    // Each write is flushed at once, so cursor escapes and text reach the terminal in the order
    // they were written.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::optional<std::string> plain_progress_line(const std::string& name,
                                               const TransferProgress& progress,
                                               const std::optional<TransferProgress>& previous) {
    // An ended report never prints, because done or failed writes the file's last line.
    if (progress.stage == TransferStage::ended)
        return std::nullopt;
    // During processing a new poll count is news; in every other stage only a change of stage is.
    if (previous && previous->stage == progress.stage &&
        (progress.stage != TransferStage::processing || previous->polls == progress.polls))
        return std::nullopt;
    return name + ": " + plain_text(progress);
}

std::string live_progress_text(const TransferProgress& progress, double upload_seconds,
                               std::chrono::system_clock::time_point now) {
    std::string text = stage_name(progress.stage);
    if (progress.stage == TransferStage::uploading) {
        text += "  " + mib(progress.bytes_sent) + "/" + mib(progress.bytes_total) + " MiB";
        // The speed is the average since the upload began: 30 MiB sent in 10 s shows "3.0 MiB/s".
        // No speed is shown before any time has passed.
        if (upload_seconds > 0)
            text += "  " +
                    mib(static_cast<std::int64_t>(double(progress.bytes_sent) / upload_seconds)) +
                    " MiB/s";
    } else if (progress.stage == TransferStage::processing && progress.polls > 0) {
        const std::string words = service_words(progress.service);
        if (!words.empty())
            text += "  " + words;
        if (const auto left = seconds_to_next_poll(progress, now))
            text += "  next poll in " + std::to_string(*left) + " s";
    }
    return text;
}

ProgressDisplay::ProgressDisplay(ProgressMode mode, std::vector<std::string> names)
    : mode_(mode), names_(std::move(names)), lines_(names_.size()) {}

void ProgressDisplay::report(std::size_t file, const TransferProgress& progress) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // at throws when the file number is out of range.
    FileLine& line = lines_.at(file);
    if (mode_ == ProgressMode::lines)
        if (const auto text = plain_progress_line(names_[file], progress, line.last))
            write_stderr(for_terminal(*text, TerminalText::line) + "\n");
    const bool new_stage = !line.last || line.last->stage != progress.stage;
    // The upload clock starts at the first uploading report and is kept through later stages.
    if (progress.stage == TransferStage::uploading && !line.upload_start)
        line.upload_start = std::chrono::steady_clock::now();
    line.last = progress;
    line.running = progress.stage != TransferStage::ended;
    // A stage change redraws at once; byte counts alone redraw at most once every
    // live_redraw_interval.
    if (mode_ == ProgressMode::live &&
        (new_stage || std::chrono::steady_clock::now() - last_draw_ >= live_redraw_interval)) {
        erase_live();
        draw_live();
    }
}

void ProgressDisplay::done(std::size_t file, std::string_view last_line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.at(file).running = false;
    // Quiet mode writes nothing for a finished file, while failed and error below write in every
    // mode.
    above_live(mode_ == ProgressMode::quiet ? std::string()
                                            : for_terminal(last_line, TerminalText::line) + "\n");
}

void ProgressDisplay::failed(std::size_t file, std::string_view error_line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.at(file).running = false;
    above_live(for_terminal(error_line, TerminalText::line) + "\n");
}

void ProgressDisplay::tick() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ != ProgressMode::live)
        return;
    erase_live();
    draw_live();
}

void ProgressDisplay::error(std::string_view line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    above_live(for_terminal(line, TerminalText::line) + "\n");
}

void ProgressDisplay::exclusive(const std::function<void()>& write) {
    // The lock is held while `write` runs, so `write` must not call this display's public methods,
    // which take the same mutex.
    const std::lock_guard<std::mutex> lock(mutex_);
    erase_live();
    write();
    draw_live();
}

std::string ProgressDisplay::live_text(const std::string& name, const FileLine& line) const {
    // The time is counted in seconds since the upload began, or 0 before it began. live_text is
    // called only for lines that have a last report.
    const double upload_seconds =
        line.upload_start
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *line.upload_start)
                  .count()
            : 0.0;
    return name + "  " +
           live_progress_text(*line.last, upload_seconds, std::chrono::system_clock::now());
}

void ProgressDisplay::above_live(std::string_view text) {
    erase_live();
    write_stderr(text);
    draw_live();
}

void ProgressDisplay::erase_live() {
    if (drawn_ == 0)
        return;
    // Up to the block's first line, then clear to the end of the screen.
    write_stderr("\033[" + std::to_string(drawn_) + "A\r\033[J");
    drawn_ = 0;
}

void ProgressDisplay::draw_live() {
    if (mode_ != ProgressMode::live)
        return;
    // A block taller than the screen could not be climbed back over.
    const TerminalSize size = terminal_size();
    // Two rows stay free: room file lines plus the "and N more" line make the block at most rows
    // minus 1 tall, so 24 rows give 22 plus 1.
    const std::size_t room = size.rows - 2;
    std::string block;
    std::size_t hidden = 0;
    for (std::size_t file = 0; file < lines_.size(); ++file) {
        // Files that are not running or have never reported take no line.
        if (!lines_[file].running || !lines_[file].last)
            continue;
        // drawn_ starts at 0 because every caller erases first; it then counts this block's lines
        // so erase_live knows how far to climb.
        if (drawn_ == room) {
            ++hidden;
            continue;
        }
        block += fit_width(for_terminal(live_text(names_[file], lines_[file]), TerminalText::line),
                           size.columns) +
                 "\n";
        ++drawn_;
    }
    if (hidden > 0) {
        block += "and " + std::to_string(hidden) + " more\n";
        ++drawn_;
    }
    write_stderr(block);
    // report compares against this time for its redraw interval.
    last_draw_ = std::chrono::steady_clock::now();
}
