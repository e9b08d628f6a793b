/*
 * Runs the watch mode: transcribes each audio file that appears in one folder once it is whole,
 * using a fixed number of detached worker threads. The main loop in run waits on FolderEvents,
 * passes each change to look(), and then settle_due() queues the files that stayed unchanged.
 * Workers take names from queue_, consult the job library, run a one-file Batch, and record the
 * outcome through settle(). Each name's state lives in entries_, and all shared state is guarded
 * by mutex_. Names move from settling or waiting_close to queued, then running, then settled or
 * left_alone. The process ends only through _exit in stop(), since the workers still use the
 * object.
 */
#include "folder_watch.h"

#include "batch.h"
#include "interrupt_watch.h"
#include "job_journal.h"
#include "output_folder.h"
#include "progress_display.h"
#include "result_formats.h"
#include "terminal_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with the lowercased extension, so a name ending in .MP3 counts as audio.
constexpr std::array<const char*, 5> audio_extensions = {".mp3", ".wav", ".flac", ".m4a", ".opus"};

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Files are compared only by size and modification time; their contents are never read.
bool same(const FileSnapshot& a, const FileSnapshot& b) {
    return a.bytes == b.bytes && a.mtime_ns == b.mtime_ns;
}

// Failures that say the service was away, not that it refused the file: worth another try.
bool service_was_away(FailureCause cause) {
    // A job that broke off with no recorded cause is treated as the service being away, so the
    // file is tried again.
    return cause == FailureCause::service_unreachable || cause == FailureCause::stalled ||
           cause == FailureCause::none;
}

// Our own files where the transcripts go into the watched folder itself: the
// outputs and the temporary files they are written through.
bool is_output_name(const std::string& name) {
    // For example, with a format txt, "talk.txt" ends at the extension and "talk.txt.a1B2c3" ends
    // exactly seven characters after it, so both match. "talk.txts" matches neither. A name that
    // starts with the extension is skipped.
    static constexpr std::size_t temporary_suffix = 7; // ".XXXXXX" of mkstemp
    const std::string lowered = lower(name);
    for (const char* format : export_formats) {
        const std::string extension = std::string(".") + format;
        const std::size_t at = lowered.rfind(extension);
        if (at == std::string::npos || at == 0)
            continue;
        const std::size_t end = at + extension.size();
        if (end == lowered.size() || end + temporary_suffix == lowered.size())
            return true;
    }
    return false;
}

// canonical resolves links and requires the path to exist. Any error gives nullopt, so a missing
// output folder never compares equal to the watched one.
std::optional<fs::path> real_path(const fs::path& dir) {
    std::error_code error;
    fs::path path = fs::canonical(dir, error);
    if (error)
        return std::nullopt;
    return path;
}

class FolderWatch {
  public:
    FolderWatch(const CliOptions& options, const Credentials& credentials, JobLibrary* library,
                const WatchTimings& timings)
        : options_(options), credentials_(credentials), library_(library), timings_(timings),
          dir_(fs::absolute(*options.watch).lexically_normal()),
          out_(*options.out_dir, options.formats, true, {}), events_(dir_, timings) {
        const auto watched = real_path(dir_);
        // The two folders count as one only when both resolve to the same real path. look() then
        // skips the transcripts and their temporary files instead of treating them as new
        // arrivals.
        out_is_dir_ = watched && watched == real_path(*options.out_dir);
        // A read-only library is dropped entirely, and the watch then runs as if no library were
        // given.
        if (library_ && library_->info().read_only)
            library_ = nullptr;
    }

    // Returns only by throwing: the folder cannot be watched any more.
    void run();
    // From the interrupt's thread, or when the folder is lost: every finished
    // output out, then the end of the process with `status`.
    [[noreturn]] void stop(int status, const std::string& why = {});

  private:
    // settling waits out either the settle time or the grace after a close. waiting_close waits
    // for the next close event. settled means the file was handled as it was taken. left_alone is
    // a file that is not audio.
    enum class State { settling, waiting_close, queued, running, settled, left_alone };
    struct Entry {
        State state = State::settling;
        FileSnapshot seen;
        Clock::time_point due; // when settling, or when a settled file is looked at again
        bool closed = false;   // settling after a close: the grace, not the settle time
        bool look_again = false;
        bool retrying = false; // looked at again though taken as it is
        std::optional<FileSnapshot> taken;
        bool changed = false; // written again while queued or running
        bool gone = false;    // deleted while running
    };
    // Points at objects on run_batch's stack. The pair stays in running_ only while the batch
    // runs, so stop() can write out that batch's finished outputs.
    struct Running {
        Batch* batch;
        ProgressDisplay* display;
    };

    void say(const std::string& text, bool failure = false);
    void start_listing();
    void look(const FolderChange& change);
    // With the lock held: the name is no longer looked at, nor waits its turn.
    void forget(std::map<std::string, Entry>::iterator entry);
    void settle_due();
    void ready(const std::string& name, Entry& entry);
    std::optional<Clock::duration> patience();
    void work();
    void transcribe(const std::string& name);
    // Runs the file's batch; whether it completed.
    bool run_batch(const fs::path& path, std::optional<long long> resume_id);
    void settle(const std::string& name, const FileSnapshot& taken, bool look_again);
    bool outputs_there(const fs::path& path) const;
    std::optional<FailureCause> stored_failure(const fs::path& path, const FileSnapshot& file);

    const CliOptions& options_;
    const Credentials& credentials_;
    JobLibrary* library_;
    const WatchTimings timings_;
    const fs::path dir_;
    const OutputFolder out_;
    FolderEvents events_;
    bool out_is_dir_ = false;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::map<std::string, Entry> entries_;
    std::deque<std::string> queue_;
    std::set<Running*> running_;
    bool stopping_ = false;
    std::mutex say_mutex_;
};

// say_mutex_ is separate from mutex_, so say can be called whether or not mutex_ is held. stop()
// calls it while holding mutex_.
void FolderWatch::say(const std::string& text, bool failure) {
    if (options_.quiet && !failure)
        return;
    const std::lock_guard<std::mutex> lock(say_mutex_);
    const std::string line =
        for_terminal(std::string(program_name) + ": " + text, TerminalText::line);
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

void FolderWatch::run() {
    char every[32];
    // "%g" prints the poll period in seconds without trailing zeros; 2000 ms prints as "2".
    std::snprintf(every, sizeof every, "%g", std::chrono::duration<double>(timings_.poll).count());
    const std::string how = events_.polling() ? std::string(" (listed every ") + every +
                                                    " s: inotify cannot see its writes)"
                                              : "";
    say("watching " + dir_.string() + how + "; transcripts go to " + options_.out_dir->string());
    start_listing();
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < options_.jobs; ++i)
        workers.emplace_back([this] { work(); });
    // The workers are never joined. They run until the process ends through stop().
    for (std::thread& worker : workers)
        worker.detach();
    while (true) {
        std::optional<Clock::duration> wait;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The lock is held only while computing patience and is released during events_.wait,
            // so workers can take and settle files meanwhile.
            wait = patience();
        }
        std::optional<std::chrono::milliseconds> patience_ms;
        if (wait)
            patience_ms = std::chrono::ceil<std::chrono::milliseconds>(*wait);
        const std::vector<FolderChange> changes = events_.wait(patience_ms);
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const FolderChange& change : changes)
            look(change);
        settle_due();
    }
}

// The lock is kept until _exit, which holds back every worker at its next lock. stopping_ also
// keeps idle workers from taking a new name. Each running batch writes its finished outputs under
// its display's exclusive access. stdout and stderr are flushed by hand because _exit skips normal
// exit.
void FolderWatch::stop(int status, const std::string& why) {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (Running* running : running_)
        running->display->exclusive([&] { running->batch->write_finished(); });
    if (why.empty())
        say("stopped watching " + dir_.string());
    else
        say("stopped watching " + dir_.string() + ": " + why, true);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void FolderWatch::start_listing() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The wall clock is used because the file's mtime_ns is compared against it. For example, with
    // a 5000 ms settle time, a file last modified ten seconds ago becomes due at once and is
    // queued by the settle_due call that follows.
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t settle_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.settle).count();
    for (const FolderChange& change : events_.listing()) {
        look(change);
        const auto found = entries_.find(change.name);
        // A file last written a while ago, where inotify sees writes, is whole.
        if (found != entries_.end() && !events_.polling() && found->second.seen.mtime_ns &&
            now_ns - *found->second.seen.mtime_ns >= settle_ns)
            found->second.due = Clock::now();
    }
    settle_due();
}

// A name deleted while its job runs is only marked gone, and settle() drops it when the job ends.
// Otherwise the name is forgotten, which also takes it out of queue_.
void FolderWatch::look(const FolderChange& change) {
    const std::string& name = change.name;
    // Hidden names are the partial copies of copying tools, and our own probe.
    if (name.empty() || name[0] == '.' || (out_is_dir_ && is_output_name(name)))
        return;
    const auto found = entries_.find(name);
    if (change.kind == FolderChange::Kind::gone) {
        if (found == entries_.end())
            return;
        if (found->second.state == State::running) {
            found->second.gone = true;
            return;
        }
        forget(found);
        return;
    }
    const std::optional<FileSnapshot> now = snapshot_of(dir_ / name);
    // snapshot_of gives nothing for a name that is not a regular file, such as a folder, FIFO or
    // device, or for one that has disappeared.
    if (!now) {
        // Folders, FIFOs and devices are none of ours, and say nothing.
        if (found != entries_.end() && found->second.state != State::running)
            forget(found);
        return;
    }
    // A name not seen before gets a fresh entry in the settling state, and falls through below to
    // set its snapshot and due time.
    Entry& entry = entries_[name];
    const bool written = change.kind == FolderChange::Kind::written;
    // queued and running entries only note whether the file differs from what was taken. settled
    // and left_alone entries ignore a plain sighting of the unchanged file. A settling entry keeps
    // its due time for an unchanged sighting, and after a close it waits for another close.
    // waiting_close leaves only on a written event.
    switch (entry.state) {
    case State::queued:
    case State::running:
        entry.changed = entry.changed || !entry.taken || !same(*entry.taken, *now);
        return;
    case State::settled:
    case State::left_alone:
        if (!written && entry.taken && same(*entry.taken, *now))
            return;
        break;
    case State::settling:
        if (!written && !entry.closed && same(entry.seen, *now) && found != entries_.end())
            return;
        if (!written && entry.closed)
            return;
        break;
    case State::waiting_close:
        if (!written)
            return;
        break;
    }
    // The settle starts again. For example, a close sets the due time to now plus close_grace
    // (1000 ms by default), and any other change sets it to now plus settle (5000 ms).
    entry.state = State::settling;
    entry.seen = *now;
    entry.closed = written;
    entry.look_again = false;
    entry.due = Clock::now() + (written ? timings_.close_grace : timings_.settle);
}

void FolderWatch::forget(std::map<std::string, Entry>::iterator entry) {
    // Only a queued name sits in queue_. Removing it there keeps workers from taking a name whose
    // entry is gone.
    if (entry->second.state == State::queued)
        queue_.erase(std::remove(queue_.begin(), queue_.end(), entry->first), queue_.end());
    entries_.erase(entry);
}

// A settling file that is still unchanged at its due time is ready. A changed one starts over. A
// settled file with look_again set is offered again at its due time.
void FolderWatch::settle_due() {
    const auto now = Clock::now();
    for (auto at = entries_.begin(); at != entries_.end();) {
        Entry& entry = at->second;
        const bool due_again = entry.state == State::settled && entry.look_again;
        if ((entry.state != State::settling && !due_again) || entry.due > now) {
            ++at;
            continue;
        }
        const std::optional<FileSnapshot> current = snapshot_of(dir_ / at->first);
        if (!current) {
            // The file vanished while it was settling or settled, so it is in neither queue_ nor a
            // running job and can be erased directly.
            at = entries_.erase(at);
            continue;
        }
        if (due_again) {
            entry.look_again = false;
            // retrying makes ready() queue the file even though it is unchanged since it was
            // taken.
            entry.retrying = true;
            entry.seen = *current;
            ready(at->first, entry);
        } else if (!same(entry.seen, *current)) {
            // Written on after its close: its next close says when it is whole,
            // unless nothing can tell of closes here.
            entry.seen = *current;
            // After a close, with inotify, the next close says when the file is whole.
            // waiting_close is left only by a written event. Without inotify, the settle time
            // simply restarts.
            if (entry.closed && !events_.polling()) {
                entry.state = State::waiting_close;
            } else {
                entry.closed = false;
                entry.due = now + timings_.settle;
            }
        } else {
            ready(at->first, entry);
        }
        ++at;
    }
}

void FolderWatch::ready(const std::string& name, Entry& entry) {
    // A file that is not audio is reported once and kept as left_alone with its snapshot. It is
    // looked at again only if it changes or is written.
    if (!is_audio_name(name)) {
        entry.state = State::left_alone;
        entry.taken = entry.seen;
        say((dir_ / name).string() +
            ": not an audio file (MP3, WAV, FLAC, M4A or Opus); left alone");
        return;
    }
    // A file unchanged since it was last taken, and not being retried, is settled again without
    // another job.
    if (entry.taken && same(*entry.taken, entry.seen) && !entry.retrying) {
        entry.state = State::settled;
        return;
    }
    entry.state = State::queued;
    queue_.push_back(name);
    queued_.notify_one();
}

// The earliest due time among the settling files and the settled files awaiting another look. With
// none, nullopt makes the main loop wait for events indefinitely.
std::optional<Clock::duration> FolderWatch::patience() {
    std::optional<Clock::time_point> next;
    for (const auto& [name, entry] : entries_)
        if (entry.state == State::settling || (entry.state == State::settled && entry.look_again))
            next = next ? std::min(*next, entry.due) : entry.due;
    if (!next)
        return std::nullopt;
    return std::max(Clock::duration::zero(), *next - Clock::now());
}

void FolderWatch::work() {
    while (true) {
        std::string name;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Workers sleep while the queue is empty and once stopping_ is set. Every name in
            // queue_ has an entry in the queued state, because forget() removes both together.
            queued_.wait(lock, [&] { return !queue_.empty() && !stopping_; });
            name = queue_.front();
            queue_.pop_front();
            entries_.at(name).state = State::running;
        }
        try {
            transcribe(name);
        } catch (const std::exception& error) {
            // The library or the folder failed under the job: looked at again later.
            say((dir_ / name).string() + ": " + error.what(), true);
            if (const std::optional<FileSnapshot> file = snapshot_of(dir_ / name))
                settle(name, *file, true);
            else {
                const std::lock_guard<std::mutex> lock(mutex_);
                entries_.erase(name);
            }
        }
        // settle() may have set a new due time that the main loop's current wait does not know
        // about. The wake makes the loop recompute its patience.
        events_.wake();
    }
}

// Every chosen format's target must exist as a regular file. If any is missing, a job done before
// is run through the batch again.
bool FolderWatch::outputs_there(const fs::path& path) const {
    for (const OutputFormat format : options_.formats) {
        std::error_code error;
        if (!fs::is_regular_file(out_.target_for(path.string(), format), error))
            return false;
    }
    return true;
}

// Gives the cause only when the latest stored job for this exact snapshot failed. Without a
// library there is no cause.
std::optional<FailureCause> FolderWatch::stored_failure(const fs::path& path,
                                                        const FileSnapshot& file) {
    if (!library_)
        return std::nullopt;
    const std::optional<StoredJob> job = library_->latest_for_file(path.string(), file);
    if (!job || job->outcome != StoredOutcome::failed)
        return std::nullopt;
    return job->progress.cause;
}

void FolderWatch::transcribe(const std::string& name) {
    const fs::path path = dir_ / name;
    const std::optional<FileSnapshot> file = snapshot_of(path);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Cleared at the start, so a later change is handled as normal and not as a forced retry.
        entries_.at(name).retrying = false;
    }
    if (!file) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(name);
        return;
    }
    std::optional<long long> resume_id;
    try {
        if (library_) {
            const std::optional<StoredJob> latest = library_->latest_for_file(path.string(), *file);
            const bool done = latest && has_result(*latest);
            // Done before, or refused before as it is now: nothing to send.
            if ((done && outputs_there(path)) ||
                (latest && latest->outcome == StoredOutcome::failed &&
                 !service_was_away(latest->progress.cause))) {
                settle(name, *file, false);
                return;
            }
            if (!done) {
                // The predicate is given a stored job and says yes only when that job failed
                // because the service was away.
                const JobLibrary::Claim claim =
                    library_->claim_file(path.string(), *file, now_ms(), [](const StoredJob& job) {
                        return service_was_away(job.progress.cause);
                    });
                const bool held = claim.kind == JobLibrary::Claim::Kind::held_elsewhere;
                // Refused meanwhile, as another program sent it.
                if (held && claim.job.outcome == StoredOutcome::failed) {
                    settle(name, *file, false);
                    return;
                }
                // Another program sends it: looked at again, should that program end first.
                if (held && !has_result(claim.job)) {
                    settle(name, *file, true);
                    return;
                }
                // A claimed job's id lets the batch resume that job instead of starting a new one.
                if (claim.kind == JobLibrary::Claim::Kind::claimed)
                    resume_id = claim.job.id;
            }
        }
    } catch (const std::exception& error) {
        say(path.string() + ": the job library failed: " + error.what(), true);
        settle(name, *file, true);
        return;
    }
    say(path.string() + ": taken");
    bool completed = false;
    try {
        completed = run_batch(path, resume_id);
    } catch (const std::exception& error) {
        say(path.string() + ": " + error.what(), true);
    }
    if (completed) {
        std::string outputs;
        for (const OutputFormat format : options_.formats)
            outputs +=
                (outputs.empty() ? "" : ", ") + out_.target_for(path.string(), format).string();
        say(path.string() + ": done: " + outputs);
    }
    // After a failure, the stored cause decides whether the file is looked at again. Only a
    // service that was away brings it back after look_again (30 s by default).
    const std::optional<FailureCause> cause =
        completed ? std::nullopt : stored_failure(path, *file);
    settle(name, *file, cause && service_was_away(*cause));
}

bool FolderWatch::run_batch(const fs::path& path, std::optional<long long> resume_id) {
    // A copy of the options with just this file and force on. The quiet display keeps the batch
    // from writing progress to the terminal.
    CliOptions options = options_;
    options.files = {path.string()};
    options.force = true;
    ProgressDisplay display(ProgressMode::quiet, options.files);
    Batch batch(options, credentials_, out_, display, library_, resume_id);
    Running running{&batch, &display};
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        running_.insert(&running);
    }
    // The batch is taken out of running_ before any exception passes on, so stop() never reaches a
    // batch whose frame is gone.
    int status = exit_some_failed;
    try {
        status = batch.run();
    } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        running_.erase(&running);
        throw;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(&running);
    return status == exit_completed;
}

// A missing entry needs nothing. An entry marked gone during its job is dropped. A file changed
// while queued or running settles again from the taken snapshot, so the next settle_due sees the
// difference and waits for the file to be whole.
void FolderWatch::settle(const std::string& name, const FileSnapshot& taken, bool look_again) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(name);
    if (found == entries_.end())
        return;
    Entry& entry = found->second;
    if (entry.gone) {
        entries_.erase(found);
        return;
    }
    entry.taken = taken;
    entry.state = State::settled;
    entry.look_again = look_again;
    entry.due = Clock::now() + timings_.look_again;
    if (entry.changed) {
        entry.changed = false;
        entry.look_again = false;
        entry.state = State::settling;
        entry.closed = false;
        entry.seen = taken;
        // Waits for it to settle as it is now.
        entry.due = Clock::now() + timings_.settle;
    }
}

} // namespace

// Reads comma-separated key=value pairs, for example "settle=100,poll=50,inotify=0". Each value
// must be 1 to 9 digits, so it fits in milliseconds without overflow. Any inotify value other than
// "0" leaves inotify on. An empty item, such as the middle of ",,", has no value and throws.
WatchTimings watch_timings(const char* setting) {
    WatchTimings timings;
    if (!setting)
        return timings;
    const std::map<std::string, std::chrono::milliseconds WatchTimings::*> waits = {
        {"settle", &WatchTimings::settle},
        {"poll", &WatchTimings::poll},
        {"grace", &WatchTimings::close_grace},
        {"again", &WatchTimings::look_again}};
    std::string text = setting;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        from = comma + 1;
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
            value.size() > 9)
            throw UsageError("RUVASTO_CLI_WATCH_TIMINGS: '" + item + "' is no setting");
        if (key == "inotify") {
            timings.inotify = value != "0";
            continue;
        }
        const auto found = waits.find(key);
        if (found == waits.end())
            throw UsageError("RUVASTO_CLI_WATCH_TIMINGS: '" + item + "' is no setting");
        timings.*(found->second) = std::chrono::milliseconds(std::stoll(value));
    }
    return timings;
}

bool is_audio_name(const std::string& name) {
    // The extension is lowercased before comparing, so "song.MP3" gives ".mp3" and matches.
    const std::string lowered = lower(fs::path(name).extension().string());
    return std::find_if(audio_extensions.begin(), audio_extensions.end(),
                        [&](const char* ext) { return lowered == ext; }) != audio_extensions.end();
}

int watch_folder(const CliOptions& options, const Credentials& credentials, JobLibrary* library,
                 const WatchTimings& timings) {
    // The interrupt handler captures nothing, so it reaches the watch through this static.
    static FolderWatch* watching = nullptr;
    FolderWatch watch(options, credentials, library, timings);
    watching = &watch;
    watch_interrupts([] { watching->stop(exit_completed); });
    // The workers hold on to the watch: it never unwinds while they run.
    try {
        watch.run();
    } catch (const std::exception& error) {
        // stop() ends the process with _exit, so the watch is never destroyed while detached
        // workers still use it.
        watch.stop(exit_some_failed, error.what());
    }
    return exit_some_failed;
}
