/*
 * Runs one batch of transcriptions. run() starts up to --jobs worker threads that take file
 * indices from a shared atomic counter. Meanwhile the calling thread waits on each file in the
 * given order, ticking the display until that file ends, then emits it. For each file a worker
 * asks plan() whether the library already holds a result, whether a stored job is polled or
 * uploaded on, or whether a fresh job starts. It then runs the job through a RequestApi and posts
 * the outcome to the JobBoard. emit() takes each ended outcome from the board inside the display's
 * exclusive section, and a caller that finds it already taken writes nothing. Library writes all
 * go through journal().
 */
#include "batch.h"

#include "client_limits.h"
#include "failure_words.h"
#include "held_result.h"
#include "job_journal.h"
#include "result_output.h"
#include "terminal_text.h"
#include "transer_api.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

// How often the writer wakes to move the live lines' countdowns.
constexpr std::chrono::milliseconds tick_interval{500};

// The fields in order are: not completed, no outputs, the words, the task id if any, and not kept.
// This matches the positions used where completed outcomes are built.
FileOutcome failure(std::string words, std::string task_id = {}) {
    return {false, {}, std::move(words), std::move(task_id), false};
}

// Flushes after each write, so each file's text reaches a pipe as soon as it is written.
void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The path the library keeps: the same file given from another folder is the same job.
std::string library_path(const std::string& file) {
    // If absolute() fails, the name is kept as given. Otherwise "./x/../a.wav" run from /home/u
    // becomes "/home/u/a.wav".
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    return error ? file : absolute.lexically_normal().string();
}

// Said once when a job's calls stop getting answers, not once per try.
std::string away_words(std::chrono::system_clock::time_point next_try) {
    // If the local-time conversion fails, the clock stays empty and the sentence names no time.
    const std::time_t at = std::chrono::system_clock::to_time_t(next_try);
    std::tm local{};
    char clock[16] = "";
    if (::localtime_r(&at, &local) != nullptr)
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return std::string("the service is not answering; trying again at ") + clock +
           ", and on until it answers";
}

std::string in_the_way_words(const std::filesystem::path& target) {
    return target.string() + " is there already; --force replaces it";
}

} // namespace

// Wall-clock time, not steady time, so stored times can be compared across runs.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string failure_line(const std::string& file, const FileOutcome& outcome) {
    // For example: "ruvasto-cli: a.wav: <words> (task T)". The task part appears only when a task
    // id is known.
    std::string line = std::string(program_name) + ": " + file + ": " + outcome.failure;
    if (!outcome.task_id.empty())
        line += " (task " + outcome.task_id + ")";
    return line;
}

// board_ is sized to the file count, so every index handed out by next_file_ has a slot.
Batch::Batch(const CliOptions& options, Credentials credentials, std::optional<OutputFolder> folder,
             ProgressDisplay& display, JobLibrary* library, std::optional<long long> resume_id)
    : options_(options), credentials_(std::move(credentials)), folder_(std::move(folder)),
      display_(display), library_(library), resume_id_(resume_id), board_(options.files.size()) {}

int Batch::run() {
    const std::size_t count = options_.files.size();
    std::vector<std::thread> workers;
    // No more threads than files, since any extra thread would find no index to take.
    for (unsigned i = 0; i < std::min<std::size_t>(options_.jobs, count); ++i)
        workers.emplace_back([this] { work(); });
    bool all_completed = true;
    for (std::size_t file = 0; file < count; ++file) {
        // wait_ended times out after tick_interval and returns false, so the display's countdowns
        // move about every 500 ms while the file is still running. Files are emitted strictly in
        // the given order.
        while (!board_.wait_ended(file, tick_interval))
            display_.tick();
        emit(file);
        all_completed = board_.completed(file) && all_completed;
    }
    for (std::thread& worker : workers)
        worker.join();
    // A failed flush or an error flag on standard output turns the status into exit_some_failed,
    // even when every job completed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        display_.error(std::string(program_name) + ": cannot write the standard output");
        return exit_some_failed;
    }
    return all_completed ? exit_completed : exit_some_failed;
}

void Batch::work() {
    // The post-increment on the atomic gives each index to exactly one worker. A worker stops once
    // its index passes the last file.
    for (std::size_t file = next_file_++; file < options_.files.size(); file = next_file_++) {
        board_.started(file);
        FileOutcome outcome = transcribe(file);
        if (!outcome.completed)
            display_.failed(file, failure_line(options_.files[file], outcome));
        else
            display_.done(file, options_.files[file] +
                                    (outcome.kept ? ": done, kept as it was" : ": done"));
        // The outcome is posted before emitting. With a folder the worker writes its own file at
        // once. Without one, only run()'s ordered loop emits, which keeps standard output in the
        // order given.
        board_.ended(file, std::move(outcome));
        // A file of its own need not wait for the files before it.
        if (folder_)
            emit(file);
    }
}

FileOutcome Batch::transcribe(std::size_t file) {
    const std::string& path = options_.files[file];
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Directories and other non-regular paths are refused here. A missing path goes on, and its
    // failure comes from the job.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return failure(not_regular_words);
    try {
        const JobStart start = plan(file);
        if (start.kind == JobStart::Kind::refused)
            return failure(start.refusal);
        if (start.kind == JobStart::Kind::stored_result)
            return from_library(file, start.job);
        // This comes after the stored-result case because from_library may keep an existing
        // identical output instead of refusing it.
        if (folder_)
            if (const auto target = folder_->in_the_way(path))
                return failure(in_the_way_words(*target));
        return run_job(file, start);
    } catch (const std::exception& error) {
        return failure(std::string("the job library failed: ") + error.what());
    }
}

Batch::JobStart Batch::plan(std::size_t file) {
    // Takes up the named job whatever the file, relying on library_ being set whenever resume_id_
    // is.
    if (resume_id_)
        return taken_up(library_->claim(*resume_id_));
    // With no library, or with --again, the job starts fresh (Kind::fresh) and nothing is claimed.
    if (!library_ || options_.again)
        return {};
    const std::string path = library_path(options_.files[file]);
    const std::optional<FileSnapshot> snapshot = snapshot_of(path);
    if (!snapshot)
        return {};
    const std::optional<StoredJob> stored = library_->latest_for_file(path, *snapshot);
    if (!stored)
        return {};
    // A stored result is written from the library without claiming the job. A stored job without a
    // result is claimed so that it can be taken up.
    if (has_result(*stored))
        return {JobStart::Kind::stored_result, *stored, {}};
    return taken_up(library_->claim(stored->id));
}

Batch::JobStart Batch::taken_up(const JobLibrary::Claim& claim) const {
    using Kind = JobLibrary::Claim::Kind;
    const std::string id = std::to_string(claim.job.id);
    if (claim.kind == Kind::unknown)
        return {JobStart::Kind::refused, {}, "no job " + id + " in the library"};
    if (claim.kind == Kind::held_elsewhere)
        return {
            JobStart::Kind::refused, {}, "another program is transcribing it now, as job " + id};
    const StoredJob& job = claim.job;
    // A job left running is polled exactly when its merge was sent. Other stored outcomes let
    // polls_again decide. A job that is not polled uploads on or restarts from preparation, as
    // uploads_on says.
    const bool interrupted = job.outcome == StoredOutcome::running;
    const bool poll = interrupted ? job.merge_sent : polls_again(job);
    if (poll)
        return {JobStart::Kind::poll_task, job, {}};
    return {
        uploads_on(job) ? JobStart::Kind::upload_on : JobStart::Kind::from_preparation, job, {}};
}

FileOutcome Batch::from_library(std::size_t file, const StoredJob& job) {
    const std::string& path = options_.files[file];
    // A result the library lacks is read as an empty HeldResult. If render_outputs then gives
    // nothing, the file fails with no_sentences_words.
    const HeldResult held = library_->result(job.id).value_or(HeldResult());
    const ExportSource source{path,
                              job.progress.task_id,
                              held.text(),
                              held.sentences(),
                              library_->speaker_names(job.id),
                              job.created_ms,
                              {}};
    std::optional<std::vector<std::string>> outputs = render_outputs(source, options_);
    if (!outputs)
        return failure(no_sentences_words, job.progress.task_id);
    FileOutcome outcome{true, std::move(*outputs), {}, job.progress.task_id, false};
    if (folder_)
        if (const auto target = folder_->in_the_way(path)) {
            if (!folder_->holds(path, outcome.outputs))
                return failure(in_the_way_words(*target), job.progress.task_id);
            outcome.kept = true;
        }
    display_.note(path + ": the library has its result, job " + std::to_string(job.id));
    return outcome;
}

// With no library this does nothing, so every journal call is optional for the job.
void Batch::journal(const std::function<void(JobLibrary&)>& write) {
    if (!library_)
        return;
    try {
        write(*library_);
    } catch (const std::exception& error) {
        // The job goes on; the library misses what it could not take, said once.
        if (!journal_failed_.exchange(true))
            display_.error(std::string(program_name) + ": the job library: " + error.what());
    }
}

FileOutcome Batch::run_job(std::size_t file, const JobStart& start) {
    const std::string& path = options_.files[file];
    long long id = start.job.id;
    // A job taken up by its id uploads the file it kept, or nothing; a file
    // named on the command line is the one meant, as it is now.
    // The rest of an upload goes only from the file the job was sending.
    const bool kept_only = (resume_id_ && start.kind == JobStart::Kind::from_preparation) ||
                           start.kind == JobStart::Kind::upload_on;
    const std::optional<FileSnapshot> snapshot =
        kept_only ? kept_file(start.job) : snapshot_of(library_path(path));
    switch (start.kind) {
    case JobStart::Kind::poll_task:
        display_.note(path + ": taking up task " + start.job.progress.task_id + ", job " +
                      std::to_string(id));
        // Each taken-up kind reopens its job in the library before any call, so the journal shows
        // it running again.
        journal([&](JobLibrary& library) { library.reopen_for_polling(id, now_ms()); });
        break;
    case JobStart::Kind::upload_on:
        display_.note(path + ": taking up task " + start.job.progress.task_id + ", job " +
                      std::to_string(id) + ", at slice " +
                      std::to_string(start.job.progress.slices_sent + 1));
        journal([&](JobLibrary& library) { library.reopen_for_upload(id, now_ms()); });
        break;
    case JobStart::Kind::from_preparation:
        display_.note(path + ": taking up job " + std::to_string(id) + " from the start");
        journal([&](JobLibrary& library) { library.restart_job(id, snapshot, now_ms()); });
        break;
    default: {
        // Claimed with the look for a job of the file, so that a watcher given it too never sends
        // it.
        std::optional<StoredJob> held;
        // If there is no library, this closure never runs. id then stays 0 and held stays empty,
        // so the job runs with nothing journaled.
        journal([&](JobLibrary& library) {
            // Without a snapshot, or with --again, a new job is created and no claim is made.
            if (!snapshot || options_.again) {
                id = library.create_job(library_path(path), snapshot, now_ms());
                return;
            }
            const JobLibrary::Claim claim =
                library.claim_file(library_path(path), *snapshot, now_ms());
            // A claim held elsewhere stops this file. Its words depend on whether that other job
            // already has a result.
            if (claim.kind == JobLibrary::Claim::Kind::held_elsewhere)
                held = claim.job;
            else
                id = claim.job.id;
        });
        if (held)
            return failure((has_result(*held) ? "another program has just transcribed it, as job "
                                              : "another program is transcribing it now, as job ") +
                           std::to_string(held->id));
    }
    }
    const auto end = [&](StoredOutcome outcome, FailureCause cause, const std::string* text,
                         const std::vector<SentenceView>& sentences) {
        // A job with no id (id 0) has nothing in the library to end.
        if (id != 0)
            journal([&](JobLibrary& library) {
                library.journal_end(id, outcome, cause, text, sentences, now_ms());
            });
    };
    // The last progress report seen. It supplies the cause and task id when the call fails or
    // throws.
    TransferProgress last;
    try {
        RequestApi::Wait wait = options_.wait;
        if (!wait)
            wait = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
        RequestApi api(credentials_.appid, credentials_.appsecret, path, options_.api_root,
                       std::move(wait), {connect_timeout, stall_timeout}, options_.deadlines);
        if (kept_only)
            api.set_file_check([&snapshot](int fd) { return fd_matches(fd, snapshot); });
        // A batch started before its service listens, or during its restart, goes on by itself.
        api.wait_for_service(true);
        if (start.kind == JobStart::Kind::poll_task || start.kind == JobStart::Kind::upload_on)
            api.carry_blips(start.job.progress.blips, start.job.progress.blips_since);
        api.set_observer([&](const TransferProgress& progress) {
            // The away note fires on the change from zero blips to some, and the "answers again"
            // note on the change back, so each is said once per outage.
            if (progress.blips > 0 && last.blips == 0 && progress.away_until)
                display_.note(path + ": " + away_words(*progress.away_until));
            else if (progress.blips == 0 && last.blips > 0)
                display_.note(path + ": the service answers again");
            // Compares the new report with the one before it. last is updated only afterwards.
            if (id != 0 && worth_journaling(last, progress))
                journal([&](JobLibrary& library) {
                    library.journal_progress(id, progress, merge_sent(progress));
                });
            last = progress;
            board_.note_task(file, progress.task_id);
            display_.report(file, progress);
        });
        // poll_task polls the known task, upload_on sends from the slice after those already sent,
        // and anything else runs the whole request.
        const JobOutcome outcome =
            start.kind == JobStart::Kind::poll_task
                ? api.poll_known_task(start.job.progress.task_id, start.job.bytes)
            : start.kind == JobStart::Kind::upload_on
                ? api.resume_upload(start.job.progress.task_id, start.job.bytes,
                                    start.job.progress.slices_sent)
                : api.all_api_request();
        if (outcome.kind != JobOutcome::Kind::completed) {
            end(StoredOutcome::failed, last.cause, nullptr, {});
            return failure(failure_words(last.cause), last.task_id);
        }
        std::string transcript = api.finall_result(outcome.task_id);
        // The data text goes as soon as its sentences are read.
        const HeldResult held =
            HeldResult::read(std::move(transcript), api.take_result_data(), most_result_sentences);
        // A cause recorded while fetching the result still fails the job, even though the transfer
        // completed.
        if (last.cause != FailureCause::none) {
            end(StoredOutcome::failed, last.cause, nullptr, {});
            return failure(failure_words(last.cause), outcome.task_id);
        }
        const std::vector<SentenceView> sentences = held.sentences();
        // The end is journaled before rendering, so the library keeps the result even when
        // rendering gives no outputs.
        end(StoredOutcome::completed, FailureCause::none, &held.text(), sentences);
        std::optional<std::vector<std::string>> outputs =
            render_outputs({path, outcome.task_id, held.text(), sentences, {}, 0, {}}, options_);
        if (!outputs)
            return failure(no_sentences_words, outcome.task_id);
        return {true, std::move(*outputs), {}, outcome.task_id, false};
    } catch (const std::exception& error) {
        end(StoredOutcome::failed, last.cause, nullptr, {});
        // The causes' words are meant for people; the rest is still better than nothing.
        const std::string words = last.cause == FailureCause::none
                                      ? failure_words(last.cause) + ": " + error.what()
                                      : failure_words(last.cause);
        return failure(words, last.task_id);
    }
}

// Writes an ended file's output, unless another thread has taken it.
void Batch::emit(std::size_t file) {
    std::optional<std::string> write_failure;
    std::optional<FileOutcome> outcome;
    // The take and the write happen under the display's exclusive section, so a write to standard
    // output does not interleave with progress lines.
    display_.exclusive([&] {
        outcome = board_.take_ended(file);
        if (!outcome)
            return;
        write_failure = write_out(file, *outcome);
        // A file is settled as completed only when its job completed and its write succeeded.
        board_.settled(file, outcome->completed && !write_failure);
    });
    // The error is shown after the exclusive section has ended.
    if (write_failure)
        display_.error(failure_line(options_.files[file],
                                    failure(std::move(*write_failure), outcome->task_id)));
}

std::optional<std::string> Batch::write_out(std::size_t file, const FileOutcome& outcome) {
    // Failed outcomes and kept outputs write nothing and count as success here.
    if (!outcome.completed || outcome.kept)
        return std::nullopt;
    const std::string& path = options_.files[file];
    try {
        if (folder_) {
            folder_->write(path, outcome.outputs);
            return std::nullopt;
        }
    } catch (const std::exception& error) {
        return error.what();
    }
    // A terminal gets the transcript without the controls it would act on; a pipe, every byte.
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    // Headers appear only with several files. The first has no blank line before it, later ones
    // do, for example "\n==> b.wav <==\n".
    if (options_.files.size() > 1) {
        const std::string name = terminal ? for_terminal(path, TerminalText::line) : path;
        write_stdout((header_written_ ? "\n==> " : "==> ") + name + " <==\n");
        header_written_ = true;
    }
    for (const std::string& text : outcome.outputs)
        write_stdout(terminal ? for_terminal(text, TerminalText::transcript) : text);
    return std::nullopt;
}

// The caller holds the display, so this writes directly. It takes every ended outcome not yet
// taken, in the given order, and sends any write failure straight to standard error, escaped for a
// terminal.
void Batch::write_finished() {
    for (std::size_t file = 0; file < options_.files.size(); ++file) {
        const std::optional<FileOutcome> outcome = board_.take_ended(file);
        if (!outcome)
            continue;
        if (std::optional<std::string> words = write_out(file, *outcome)) {
            const std::string line =
                failure_line(options_.files[file], failure(std::move(*words), outcome->task_id));
            std::fputs((for_terminal(line, TerminalText::line) + "\n").c_str(), stderr);
        }
    }
    std::fflush(stdout);
}

std::vector<std::string> Batch::unfinished_lines() const {
    std::vector<std::string> lines;
    // A file with a task id names the task the service keeps. A file started without one was cut
    // short before a task was given. Anything else was never started.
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
