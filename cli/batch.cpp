#include "batch.h"

#include "failure_words.h"
#include "result_output.h"
#include "terminal_text.h"
#include "transer_api.h"

#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

// How often the writer wakes to move the live lines' countdowns.
constexpr std::chrono::milliseconds tick_interval{500};

FileOutcome failure(std::string words, std::string task_id = {}) {
    return {false, {}, std::move(words), std::move(task_id)};
}

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

std::string failure_line(const std::string& file, const FileOutcome& outcome) {
    std::string line = std::string(program_name) + ": " + file + ": " + outcome.failure;
    if (!outcome.task_id.empty())
        line += " (task " + outcome.task_id + ")";
    return line;
}

Batch::Batch(const CliOptions& options, Credentials credentials, std::optional<OutputFolder> folder,
             ProgressDisplay& display)
    : options_(options), credentials_(std::move(credentials)), folder_(std::move(folder)),
      display_(display), board_(options.files.size()) {}

int Batch::run() {
    const std::size_t count = options_.files.size();
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::min<std::size_t>(options_.jobs, count); ++i)
        workers.emplace_back([this] { work(); });
    bool all_completed = true;
    for (std::size_t file = 0; file < count; ++file) {
        std::optional<FileOutcome> outcome;
        while (!(outcome = board_.outcome(file, tick_interval)))
            display_.tick();
        all_completed = emit(file, *outcome) && all_completed;
    }
    for (std::thread& worker : workers)
        worker.join();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        display_.error(std::string(program_name) + ": cannot write the standard output");
        return exit_some_failed;
    }
    return all_completed ? exit_completed : exit_some_failed;
}

void Batch::work() {
    for (std::size_t file = next_file_++; file < options_.files.size(); file = next_file_++) {
        board_.started(file);
        FileOutcome outcome = transcribe(file);
        if (outcome.completed)
            display_.done(file, options_.files[file] + ": done");
        else
            display_.failed(file, failure_line(options_.files[file], outcome));
        board_.ended(file, std::move(outcome));
    }
}

FileOutcome Batch::transcribe(std::size_t file) {
    const std::string& path = options_.files[file];
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return failure(not_regular_words);
    if (folder_ && folder_->left_alone(path))
        return failure(folder_->target_for(path).string() +
                       " is there already; --force replaces it");
    TransferProgress last;
    try {
        RequestApi api(
            credentials_.appid, credentials_.appsecret, path, options_.api_root,
            [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); },
            {connect_timeout, stall_timeout}, options_.deadlines);
        api.set_observer([&](const TransferProgress& progress) {
            last = progress;
            board_.note_task(file, progress.task_id);
            display_.report(file, progress);
        });
        const JobOutcome outcome = api.all_api_request();
        if (outcome.kind != JobOutcome::Kind::completed)
            return failure(failure_words(last.cause), last.task_id);
        std::string transcript = api.finall_result(outcome.task_id);
        std::string data = api.take_result_data();
        if (last.cause != FailureCause::none)
            return failure(failure_words(last.cause), outcome.task_id);
        std::optional<std::string> text = render_result(
            {path, outcome.task_id, std::move(transcript), std::move(data)}, options_.format);
        if (!text)
            return failure(no_sentences_words, outcome.task_id);
        return {true, std::move(*text), {}, outcome.task_id};
    } catch (const std::exception& error) {
        // The causes' words are meant for people; the rest is still better than nothing.
        const std::string words = last.cause == FailureCause::none
                                      ? failure_words(last.cause) + ": " + error.what()
                                      : failure_words(last.cause);
        return failure(words, last.task_id);
    }
}

// Writes a completed file's output; false when the file failed.
bool Batch::emit(std::size_t file, const FileOutcome& outcome) {
    if (!outcome.completed) {
        board_.written(file);
        return false;
    }
    std::optional<FileOutcome> write_failure;
    display_.exclusive([&] {
        try {
            write_out(file, outcome);
        } catch (const std::exception& error) {
            write_failure = failure(error.what(), outcome.task_id);
        }
        board_.written(file);
    });
    if (write_failure)
        display_.error(failure_line(options_.files[file], *write_failure));
    return !write_failure;
}

void Batch::write_out(std::size_t file, const FileOutcome& outcome) {
    const std::string& path = options_.files[file];
    if (folder_) {
        if (folder_->left_alone(path))
            throw std::runtime_error(folder_->target_for(path).string() +
                                     " appeared meanwhile; --force replaces it");
        folder_->write(path, outcome.text);
        return;
    }
    // A terminal gets the transcript without the controls it would act on; a pipe, every byte.
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    if (options_.files.size() > 1) {
        const std::string name = terminal ? for_terminal(path, TerminalText::line) : path;
        write_stdout((header_written_ ? "\n==> " : "==> ") + name + " <==\n");
        header_written_ = true;
    }
    write_stdout(terminal ? for_terminal(outcome.text, TerminalText::transcript) : outcome.text);
}

std::vector<std::string> Batch::unfinished_lines() const {
    std::vector<std::string> lines;
    for (const JobBoard::Unfinished& left : board_.unfinished()) {
        const std::string start = std::string(program_name) + ": " + options_.files[left.file];
        if (!left.task_id.empty())
            lines.push_back(start + ": interrupted; the service keeps task " + left.task_id);
        else if (left.started)
            lines.push_back(start + ": interrupted before the service gave it a task");
        else
            lines.push_back(start + ": not started");
    }
    return lines;
}
