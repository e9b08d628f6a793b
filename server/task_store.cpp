/*
 * Keeps each task as a folder under data/tasks holding task.json, the appended audio and, once
 * finished, result.json, and mirrors each folder in memory as a Slot in slots_. mutex_ guards
 * slots_, and each Slot's own mutex guards its record and slice_arriving; where both are held,
 * mutex_ is taken first. The constructor loads the folders, sets aside damaged ones, requeues or
 * fails tasks a dead process left running, and removes leftovers. Requests then move a task
 * through create, append_slice and merge, and the engine through start, set_status and finish or
 * fail. keep saves each change and turns a failed write into a failure held in memory, with
 * unsaved marking that the disk lags behind.
 */
#include "task_store.h"

#include "console_log.h"
#include "file_handle.h"
#include "random_text.h"
#include "recognition/engine.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <utility>

namespace ruvasto_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* metadata_name = "task.json";
constexpr const char* audio_name = "audio";
constexpr const char* result_name = "result.json";
// Damaged task folders are moved into this folder under the data folder rather than deleted.
constexpr const char* set_aside_name = "set-aside";

// The only names clean_folder never treats as strays; anything else in a task folder goes once it
// is old enough.
bool is_task_file(const std::string& name) {
    return name == metadata_name || name == audio_name || name == result_name;
}

// Why a task failed when its state could not be written.
Verdict write_failure(const std::exception& error) {
    // A full disk keeps its own verdict; every other write error becomes err_state_not_written.
    if (is_no_space(error))
        return no_space;
    return {err_state_not_written, "the task's state could not be written"};
}

// Unix seconds of a file's last change, or nothing when it is gone.
std::optional<std::int64_t> modified_at(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    // Whole seconds only: st_mtime drops the fraction.
    return static_cast<std::int64_t>(status.st_mtime);
}

// The parser's message may quote the text, which holds a client's fields.
nlohmann::json parse_metadata(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error&) {
        throw std::runtime_error("the metadata is not JSON");
    }
}

// Bytes written after the last metadata update were never acknowledged; audio
// short of what was acknowledged is damage.
void trim_audio(const fs::path& audio, std::int64_t acknowledged) {
    std::error_code error;
    // Example with 3000 bytes acknowledged: a 3500-byte file is cut to 3000, and a 2500-byte or
    // missing file is refused.
    const std::uintmax_t size = fs::file_size(audio, error);
    if (error || size < static_cast<std::uintmax_t>(acknowledged))
        throw std::runtime_error("audio is missing");
    if (size > static_cast<std::uintmax_t>(acknowledged))
        FileHandle(audio, O_WRONLY).truncate(acknowledged);
}

void make_private(const fs::path& folder) {
    // replace leaves only the owner's read, write and search bits, mode 0700.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    // Errors are dropped: a path that is already gone or cannot be removed is left as it is,
    // without a report.
    fs::remove_all(path, ignored);
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Verdict refuse(int err_no, std::string why) {
    return {err_no, std::move(why)};
}

// Needs no store state, so create runs it before taking the lock.
Verdict check_new_task(std::int64_t file_len, std::int64_t slice_num) {
    if (file_len < 0)
        return refuse(err_bad_field, "file_len is negative");
    if (file_len > largest_file)
        return refuse(err_file_too_large, "file_len is larger than 2 GiB");
    if (slice_num != lfasr::slice_count(file_len))
        return refuse(err_bad_field, "slice_num does not match file_len");
    return Verdict::accepted();
}

Verdict check_slice(const TaskRecord& task, const std::string& slice_id) {
    if (task.has_failed())
        return refuse(err_wrong_state, "the task has failed: " + task.failed);
    if (task.status != status_created && task.status != status_uploading)
        return refuse(err_wrong_state, "the task is already merged");
    if (task.slices_received >= task.slice_num)
        return refuse(err_slice_out_of_order, "every slice of the task is already uploaded");
    // Slices come strictly in order: after 3 slices only the id lfasr::slice_id_at gives for
    // position 3 is accepted.
    const std::string expected = lfasr::slice_id_at(task.slices_received);
    if (slice_id != expected)
        return refuse(err_slice_out_of_order, "expected slice " + expected + ", got " + slice_id);
    return Verdict::accepted();
}

// The slice accepted last, sent again by a client that never heard the answer.
bool repeats_last_slice(const TaskRecord& task, const std::string& slice_id) {
    // Only while uploading: once merged, a repeat of the last slice is refused as already merged.
    return !task.has_failed() && task.status == status_uploading && task.slices_received > 0 &&
           slice_id == lfasr::slice_id_at(task.slices_received - 1);
}

bool last_slice(const TaskRecord& task) {
    // Counted before this slice: with slice_num 4 and 3 received, the arriving slice is the last.
    return task.slices_received + 1 == task.slice_num;
}

Verdict check_merge(const TaskRecord& task) {
    // Each upload already checked its own slice, so this confirms that both totals were reached
    // before the task is queued.
    if (task.slices_received != task.slice_num)
        return refuse(err_merge_mismatch, "merge found " + std::to_string(task.slices_received) +
                                              " of " + std::to_string(task.slice_num) + " slices");
    if (task.bytes_received != task.file_len)
        return refuse(err_merge_mismatch, "merge found " + std::to_string(task.bytes_received) +
                                              " of " + std::to_string(task.file_len) + " bytes");
    return Verdict::accepted();
}

} // namespace

std::int64_t unix_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

TaskStore::TaskStore(fs::path data_dir, StoreRules rules)
    : data_dir_(std::move(data_dir)), tasks_root_(data_dir_ / "tasks"), rules_(std::move(rules)) {
    // The data folder is made private only when this call creates it, while tasks/ is set to 0700
    // on every start.
    if (!fs::exists(data_dir_)) {
        fs::create_directories(data_dir_);
        make_private(data_dir_);
    }
    fs::create_directories(tasks_root_);
    make_private(tasks_root_);
    // Loading comes first so that clean-up knows which folders belong to live tasks.
    load_existing();
    // Nothing else runs yet, so every stray file is left over from an earlier run.
    clean_up(std::numeric_limits<std::int64_t>::max(), notes_);
}

void TaskStore::load_existing() {
    for (const auto& entry : fs::directory_iterator(tasks_root_)) {
        // A folder without metadata is a creation that never got answered: clean-up takes it.
        if (entry.is_directory() && fs::exists(entry.path() / metadata_name))
            load_task(entry.path());
    }
    // The folders come in no order; the oldest tasks were most likely merged first.
    const auto older = [this](const std::string& a, const std::string& b) {
        // Sorts by created_at, then task_id, so tasks created in the same second still get the
        // same order on every start.
        const TaskRecord& first = slots_.at(a)->record;
        const TaskRecord& second = slots_.at(b)->record;
        return std::tie(first.created_at, first.task_id) <
               std::tie(second.created_at, second.task_id);
    };
    std::sort(to_recognise_.begin(), to_recognise_.end(), older);
    // Places are counted on from last_queue_place_, so tasks merged later in this run queue behind
    // every loaded task.
    for (const auto& task_id : to_recognise_)
        slots_.at(task_id)->record.queue_place = ++last_queue_place_;
}

void TaskStore::take_up_interrupted(Slot& task) {
    TaskRecord& record = task.record;
    const std::string task_id = record.task_id;
    // Example with most_interrupted_runs 2: a record with interrupted 0 or 1 is queued again with
    // the count raised, while one at 2 fails, its message saying 3 times.
    if (record.interrupted >= most_interrupted_runs) {
        end_in_memory(task, {err_died_while_recognising,
                             "the service stopped while recognising this task, " +
                                 std::to_string(record.interrupted + 1) + " times"});
        notes_.push_back("task " + task_id + " failed: the service stopped while recognising it " +
                         std::to_string(record.interrupted + 1) + " times");
        return;
    }
    record.interrupted += 1;
    // Now queued, so load_task puts it on to_recognise_ right after this call; a task failed above
    // is not put there.
    record.status = status_queued;
    record.done = 0;
    notes_.push_back("task " + task_id + " runs again: the service stopped while recognising it (" +
                     std::to_string(record.interrupted) + " of " +
                     std::to_string(most_interrupted_runs) + " times allowed)");
    // On a full disk the count reaches the disk with the next start's state, or
    // the task cannot start; a restart before then counts from the old state again.
    try {
        save(record);
    } catch (const std::exception& e) {
        notes_.push_back("task " + task_id + " count not written yet: " + e.what());
    }
}

void TaskStore::load_task(const fs::path& folder) {
    // Slots are shared so that a slice writer or an engine call can keep one after clean-up erased
    // it from slots_.
    auto loaded = std::make_shared<Slot>();
    TaskRecord& record = loaded->record;
    try {
        record = read_task(folder);
        make_private(folder);
    } catch (const std::exception& e) {
        // A folder that cannot be read is moved away, not loaded, so the rest of the store still
        // starts.
        set_aside(folder, e.what());
        return;
    }
    if (record.running())
        take_up_interrupted(*loaded);
    if (record.being_recognised())
        to_recognise_.push_back(record.task_id);
    slots_.emplace(record.task_id, std::move(loaded));
}

TaskRecord TaskStore::read_task(const fs::path& folder) const {
    const fs::path metadata = folder / metadata_name;
    // A metadata file whose change time cannot be read uses the clock's current time as its write
    // time.
    TaskRecord record = task_record_from_json(parse_metadata(read_whole_file(metadata)),
                                              modified_at(metadata).value_or(rules_.unix_now()));
    // The folder's name must match the id inside, or the folder is set aside.
    if (record.task_id != folder.filename().string())
        throw std::runtime_error("the metadata names another task");
    if (record.status == status_finished && !fs::exists(folder / result_name))
        throw std::runtime_error("the result is missing");
    // An ended task may already have lost its audio, so only live tasks are trimmed back to their
    // acknowledged bytes.
    if (!record.ended())
        trim_audio(folder / audio_name, record.bytes_received);
    return record;
}

void TaskStore::set_aside(const fs::path& folder, const std::string& why) {
    const fs::path aside = data_dir_ / set_aside_name;
    fs::path target = aside / folder.filename();
    try {
        if (fs::create_directories(aside))
            make_private(aside);
        // A name that is already taken gets the current seconds appended, so an earlier set-aside
        // folder is kept.
        if (fs::exists(target))
            target += "-" + std::to_string(rules_.unix_now());
        fs::rename(folder, target);
        notes_.push_back("set aside task folder " + folder.filename().string() + " (" + why +
                         ") in " + target.string());
    } catch (const std::exception& e) {
        // When the move fails, the folder stays in tasks/ without a slot; clean-up then leaves it
        // alone, because it holds metadata.
        notes_.push_back("skipping task folder " + folder.filename().string() + " (" + why +
                         "); it could not be set aside: " + e.what());
    }
}

Created TaskStore::create(const std::string& appid, const std::string& file_name,
                          std::int64_t file_len, std::int64_t slice_num) {
    if (Verdict verdict = check_new_task(file_len, slice_num); verdict.refused())
        return {verdict, {}};
    // The lock is held from the count through to emplace, so two creations cannot both pass the
    // in-flight limit. Only merged tasks still being recognised count.
    std::lock_guard lock(mutex_);
    if (count_in_flight() >= most_tasks_in_flight)
        return {refuse(err_too_many_tasks, "16 tasks are already in flight"), {}};
    auto created = std::make_shared<Slot>();
    TaskRecord& record = created->record;
    record.task_id = random_hex(task_id_bytes);
    record.appid = appid;
    record.file_name = file_name;
    record.file_len = file_len;
    record.slice_num = slice_num;
    record.created_at = rules_.unix_now();
    // Rendered first: a field the metadata cannot hold fails before anything is on disk.
    const std::string metadata = to_json(record).dump(2);
    const fs::path folder = folder_of(record.task_id);
    try {
        fs::create_directory(folder);
        make_private(folder);
        // The empty audio file exists and is synced before the metadata, so slices can append with
        // O_APPEND and a restart finds the audio trim_audio expects.
        FileHandle(folder / audio_name, O_WRONLY | O_CREAT | O_TRUNC).sync();
        rules_.write_state(folder / metadata_name, metadata);
        // Syncing tasks/ makes the new folder's entry durable.
        sync_directory(tasks_root_);
    } catch (...) {
        // A refused creation leaves nothing behind.
        remove_quietly(folder);
        throw;
    }
    // The task becomes visible only after its files are on disk.
    slots_.emplace(record.task_id, created);
    return {Verdict::accepted(), record.task_id};
}

std::optional<TaskRecord> TaskStore::find(const std::string& task_id) const {
    std::shared_ptr<Slot> found = slot_if_any(task_id);
    if (!found)
        return std::nullopt;
    std::lock_guard lock(found->mutex);
    // A copy taken under the slot's lock, so callers see one consistent state.
    return found->record;
}

TaskStore::SliceStart TaskStore::begin_slice(const std::string& task_id,
                                             const std::string& slice_id) {
    auto task = slot(task_id);
    bool repeat = false;
    {
        std::lock_guard lock(task->mutex);
        repeat = repeats_last_slice(task->record, slice_id);
        // A repeat of the last slice passes even though check_slice refuses it as out of order.
        if (Verdict verdict = check_slice(task->record, slice_id); verdict.refused() && !repeat)
            return {verdict, nullptr};
        if (task->slice_arriving)
            return {refuse(err_slice_busy, "another slice of the task is still arriving"), nullptr};
        // The per-task claim is set here and cleared by commit or by the writer's destructor, so
        // at most one upload per task writes at a time, without holding the lock during the write.
        task->slice_arriving = true;
    }
    try {
        // When the writer cannot be built, the claim is released before the error goes on.
        return {Verdict::accepted(), std::make_unique<SliceWriter>(*this, task, repeat)};
    } catch (...) {
        std::lock_guard lock(task->mutex);
        task->slice_arriving = false;
        throw;
    }
}

Verdict TaskStore::append_slice(const std::string& task_id, const std::string& slice_id,
                                std::string_view bytes) {
    // The writer dies on return; after a refused write or commit, its destructor cuts the audio
    // back to the accepted bytes.
    SliceStart start = begin_slice(task_id, slice_id);
    if (start.verdict.refused())
        return start.verdict;
    if (Verdict verdict = start.writer->write(bytes); verdict.refused())
        return verdict;
    return start.writer->commit();
}

// Only the writer touches the task's audio while slice_arriving is set, so the
// bytes go out without holding the task's lock.
TaskStore::SliceWriter::SliceWriter(const TaskStore& store, std::shared_ptr<Slot> task, bool repeat)
    : store_(store), task_(std::move(task)), before_(task_->record),
      audio_(store.folder_of(before_.task_id) / audio_name, O_WRONLY | O_APPEND) {
    // Cuts off what a failed earlier attempt may have left past the accepted bytes.
    audio_.truncate(before_.bytes_received);
    if (!repeat)
        return;
    // Every slice before the last accepted one is exactly one slice long.
    const std::int64_t start = (before_.slices_received - 1) * largest_slice;
    repeated_size_ = before_.bytes_received - start;
    // A second stream reads the accepted bytes so that a repeat can be compared with them.
    accepted_.open(audio_.path(), std::ios::binary);
    accepted_.seekg(start);
    if (!accepted_)
        throw std::runtime_error("cannot read the accepted audio of task " + before_.task_id);
}

// A writer that was never settled, because it was refused or threw, cuts the audio back and
// releases the claim.
TaskStore::SliceWriter::~SliceWriter() {
    if (settled_)
        return;
    try {
        take_back();
    } catch (...) {
        // The bytes past the accepted ones are cut again by the next slice or a restart.
    }
    std::lock_guard lock(task_->mutex);
    task_->slice_arriving = false;
}

void TaskStore::SliceWriter::take_back() {
    audio_.truncate(before_.bytes_received);
}

Verdict TaskStore::SliceWriter::compare(std::string_view piece) {
    const auto size = static_cast<std::int64_t>(piece.size());
    std::string stored(piece.size(), '\0');
    // Reads as many stored bytes as the piece holds; a repeat that runs longer than the accepted
    // slice or differs anywhere is refused.
    if (written_ + size > repeated_size_ ||
        !accepted_.read(stored.data(), static_cast<std::streamsize>(stored.size())) ||
        stored != piece)
        return refuse(err_slice_out_of_order, "slice " +
                                                  lfasr::slice_id_at(before_.slices_received - 1) +
                                                  " was accepted before with other bytes");
    written_ += size;
    return Verdict::accepted();
}

Verdict TaskStore::SliceWriter::write(std::string_view piece) {
    // repeated_size_ is never 0 for a real repeat, since check_whole refuses empty slices.
    if (repeated_size_ != 0)
        return compare(piece);
    const auto size = static_cast<std::int64_t>(piece.size());
    // Checked before every piece, so the first piece that would pass a limit is refused before any
    // of it is written.
    if (written_ + size > largest_slice)
        return refuse(err_slice_too_large,
                      "the slice is larger than " + std::to_string(largest_slice) + " bytes");
    if (before_.bytes_received + written_ + size > before_.file_len)
        return refuse(err_slice_too_large, "the slice goes past file_len");
    audio_.write_all(piece);
    written_ += size;
    return Verdict::accepted();
}

Verdict TaskStore::SliceWriter::check_whole() const {
    if (written_ == 0)
        return refuse(err_bad_field, "the slice is empty");
    if (last_slice(before_) && before_.bytes_received + written_ != before_.file_len)
        return refuse(err_slice_short_of_end,
                      "the last slice must end the file: " +
                          std::to_string(before_.file_len - before_.bytes_received) +
                          " bytes are left, the slice has " + std::to_string(written_));
    // Example: with 3 slices and file_len 2.5 × largest_slice, the first two slices must each be
    // exactly largest_slice and the third the remaining half.
    if (!last_slice(before_) && written_ != largest_slice)
        return refuse(err_slice_wrong_size, "a slice before the last must be exactly " +
                                                std::to_string(largest_slice) +
                                                " bytes, this one has " + std::to_string(written_));
    return Verdict::accepted();
}

Verdict TaskStore::SliceWriter::commit() {
    if (repeated_size_ != 0) {
        // compare catches a longer or different repeat; a shorter one is refused here.
        if (written_ != repeated_size_)
            return refuse(err_slice_out_of_order,
                          "slice " + lfasr::slice_id_at(before_.slices_received - 1) +
                              " was accepted before with other bytes");
        // Already on disk and counted: the answer the client missed, nothing more.
        std::lock_guard lock(task_->mutex);
        task_->slice_arriving = false;
        settled_ = true;
        return Verdict::accepted();
    }
    if (Verdict verdict = check_whole(); verdict.refused())
        return verdict;
    // The audio is synced before the metadata counts it, so every byte trim_audio keeps on restart
    // is really on disk.
    audio_.sync();
    std::lock_guard lock(task_->mutex);
    TaskRecord updated = task_->record;
    updated.slices_received += 1;
    updated.bytes_received += written_;
    updated.status = status_uploading;
    // The record is replaced only after the save succeeds; a failed save throws, and the unsettled
    // writer then cuts the unacknowledged bytes.
    store_.save(updated);
    task_->record = updated;
    task_->slice_arriving = false;
    settled_ = true;
    return Verdict::accepted();
}

Verdict TaskStore::merge(const std::string& task_id) {
    // slot() throws for an id the store no longer holds.
    auto task = slot(task_id);
    std::lock_guard lock(task->mutex);
    const TaskRecord& record = task->record;
    if (record.has_failed())
        return refuse(err_wrong_state, "the task has failed: " + record.failed);
    // Already on its way to an end of its own; a second merge changes nothing.
    if (record.merged())
        return refuse(err_wrong_state, "the task is already merged");
    // Clients poll whatever the merge answered, so a task left unmerged here
    // would say "uploading" to them for ever: every refusal from now on fails it.
    if (Verdict verdict = check_merge(record); verdict.refused()) {
        end_in_memory(*task, verdict);
        return verdict;
    }
    TaskRecord updated = record;
    updated.status = status_queued;
    try {
        save(updated);
        // The queue place is given only once the save succeeded, so a merge that could not be
        // recorded takes no place.
        updated.queue_place = ++last_queue_place_;
        task->record = updated;
        return Verdict::accepted();
    } catch (const std::exception& e) {
        log_line("task " + task_id + " merge not recorded: " + e.what());
        Verdict why = write_failure(e);
        end_in_memory(*task, why);
        return why;
    }
}

bool TaskStore::start(const std::string& task_id) {
    auto task = slot_if_any(task_id);
    if (!task)
        return false;
    std::lock_guard lock(task->mutex);
    // Only a queued task starts; a failed, unmerged, finished or already running one gives false.
    if (!task->record.being_recognised() || task->record.running())
        return false;
    TaskRecord updated = task->record;
    updated.status = status_decoding;
    updated.done = 0;
    try {
        save(updated);
        task->record = updated;
        return true;
    } catch (const std::exception& e) {
        log_line("task " + task_id + " cannot start: " + e.what());
        // A start that cannot be recorded fails the task, so the engine does not recognise a task
        // whose state on disk still says queued.
        end_in_memory(
            *task, {err_cannot_start, "recognition could not start: " + write_failure(e).failed});
        return false;
    }
}

void TaskStore::set_status(const std::string& task_id, int status, double done) {
    // Called from the engine's threads, where an exception would end the process.
    try {
        auto task = slot_if_any(task_id);
        if (!task)
            return;
        std::lock_guard lock(task->mutex);
        if (task->record.has_failed())
            return;
        // done changes in memory on every call, but the state is written only when the status
        // changes, so progress ticks cost no write.
        task->record.done = done;
        if (task->record.status == status)
            return;
        TaskRecord updated = task->record;
        updated.status = status;
        if (!keep(*task, updated))
            log_line("task " + task_id + " failed: its state could not be written");
    } catch (const std::exception& e) {
        log_line("task " + task_id + " progress not recorded: " + e.what());
    }
}

bool TaskStore::finish(const std::string& task_id, const std::string& result_text) {
    auto task = slot_if_any(task_id);
    if (!task)
        return false;
    bool finished = false;
    {
        std::lock_guard lock(task->mutex);
        if (!task->record.has_failed()) {
            try {
                // The result is written before the metadata says finished, so a finished record
                // always has its result, as read_task requires.
                rules_.write_state(folder_of(task_id) / result_name, result_text);
                TaskRecord updated = task->record;
                updated.status = status_finished;
                updated.ended_at = rules_.unix_now();
                // On success keep also removes the audio, which is no longer needed.
                finished = keep(*task, updated);
                if (!finished)
                    log_line("task " + task_id + " failed: its state could not be written");
            } catch (const std::exception& e) {
                log_line("task " + task_id + " result not written: " + e.what());
                end_in_memory(*task, write_failure(e));
            }
        }
    }
    return finished;
}

void TaskStore::fail(const std::string& task_id, const Verdict& why) {
    auto task = slot_if_any(task_id);
    if (!task)
        return;
    std::lock_guard lock(task->mutex);
    // The first failure's reason stands; later ones do not overwrite it.
    if (!task->record.has_failed())
        end_in_memory(*task, why);
}

void TaskStore::queue_again(const std::string& task_id) {
    try {
        auto task = slot_if_any(task_id);
        if (!task)
            return;
        std::lock_guard lock(task->mutex);
        // Only a running task goes back to the queue; it keeps its old queue_place and so its
        // position.
        if (!task->record.running())
            return;
        TaskRecord updated = task->record;
        updated.status = status_queued;
        updated.done = 0;
        save(updated);
        task->record = updated;
        task->unsaved = false;
    } catch (const std::exception& e) {
        log_line("task " + task_id + " could not be queued again: " + e.what());
    }
}

void TaskStore::save_pending() {
    std::vector<std::shared_ptr<Slot>> tasks;
    {
        // The slots are collected under mutex_ and saved after it is let go, so requests do not
        // wait on the writes.
        std::lock_guard lock(mutex_);
        for (const auto& [id, task] : slots_)
            tasks.push_back(task);
    }
    for (const auto& task : tasks) {
        std::lock_guard lock(task->mutex);
        if (task->unsaved)
            keep(*task, task->record);
    }
}

void TaskStore::clean_up() {
    std::vector<std::string> notes;
    // File times are the real clock's, whatever clock the tasks live by.
    clean_up(unix_seconds_now() - stray_file_grace_seconds, notes);
    for (const auto& note : notes)
        log_line(note);
}

// The constructor passes the largest value, so there every stray file counts as old.
void TaskStore::clean_up(std::int64_t stray_before, std::vector<std::string>& notes) {
    std::vector<fs::path> doomed;
    // Live folders are tidied after the store's lock is let go, so requests
    // do not wait on a walk through every task's files.
    std::vector<std::pair<fs::path, std::shared_ptr<Slot>>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : fs::directory_iterator(tasks_root_)) {
            const fs::path& path = entry.path();
            const auto task = slots_.find(path.filename().string());
            if (task == slots_.end()) {
                // Creation happens under this lock, so a folder without state is a leftover.
                if (!fs::exists(path / metadata_name)) {
                    doomed.push_back(path);
                    notes.push_back("removing stray " + path.filename().string());
                }
                continue;
            }
            const std::shared_ptr<Slot> held = task->second;
            std::lock_guard task_lock(held->mutex);
            const TaskRecord& record = held->record;
            if (expired(record)) {
                doomed.push_back(path);
                notes.push_back("task " + record.task_id + " expired");
                // An expired task is erased under both locks, so later lookups call it unknown; a
                // writer still holding its slot keeps a detached copy.
                slots_.erase(task);
            } else {
                live.emplace_back(path, held);
            }
        }
    }
    for (const auto& path : doomed)
        remove_quietly(path);
    for (const auto& [path, held] : live) {
        std::lock_guard task_lock(held->mutex);
        clean_folder(path, *held, stray_before);
    }
}

void TaskStore::clean_folder(const fs::path& folder, const Slot& task,
                             std::int64_t stray_before) const {
    if (task.record.ended() && !task.unsaved)
        remove_quietly(folder / audio_name);
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // A file whose change time cannot be read counts as time 0, so it is always old enough to
        // go.
        if (!is_task_file(name) && modified_at(entry.path()).value_or(0) <= stray_before)
            remove_quietly(entry.path());
    }
}

bool TaskStore::expired(const TaskRecord& record) const {
    const std::int64_t now = rules_.unix_now();
    if (record.ended())
        return now - record.ended_at >= rules_.keep_days * seconds_per_day;
    if (!record.merged())
        return now - record.created_at >= unmerged_lifetime_seconds;
    return false;
}

std::size_t TaskStore::ahead_of(const std::string& task_id) const {
    const std::shared_ptr<Slot> asked = slot_if_any(task_id);
    if (!asked)
        return 0;
    std::int64_t place = 0;
    {
        // The asked slot's lock is let go before mutex_ is taken, keeping mutex_ first, so the
        // count may trail a change made in between.
        std::lock_guard lock(asked->mutex);
        if (asked->record.has_failed() || asked->record.status != status_queued)
            return 0;
        place = asked->record.queue_place;
    }
    std::size_t ahead = 0;
    std::lock_guard lock(mutex_);
    for (const auto& [id, task] : slots_) {
        if (task == asked)
            continue;
        std::lock_guard task_lock(task->mutex);
        const TaskRecord& other = task->record;
        ahead += !other.has_failed() && other.status == status_queued && other.queue_place < place
                     ? 1
                     : 0;
    }
    return ahead;
}

std::string TaskStore::result_text(const std::string& task_id) const {
    // Throws when there is no result file.
    return read_whole_file(folder_of(task_id) / result_name);
}

fs::path TaskStore::audio_path(const std::string& task_id) const {
    return folder_of(task_id) / audio_name;
}

std::vector<std::string> TaskStore::tasks_to_recognise() const {
    std::lock_guard lock(mutex_);
    // A copy of the list load_existing built; nothing else adds to it.
    return to_recognise_;
}

std::shared_ptr<TaskStore::Slot> TaskStore::slot(const std::string& task_id) const {
    auto found = slot_if_any(task_id);
    // Throws for an unknown id; callers that allow a missing task use slot_if_any.
    if (!found)
        throw std::runtime_error("no task " + task_id);
    return found;
}

std::shared_ptr<TaskStore::Slot> TaskStore::slot_if_any(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(task_id);
    return it == slots_.end() ? nullptr : it->second;
}

// Takes no store lock itself; create calls it with mutex_ held.
std::size_t TaskStore::count_in_flight() const {
    std::size_t count = 0;
    for (const auto& [id, task] : slots_) {
        std::lock_guard lock(task->mutex);
        count += task->record.in_flight() ? 1 : 0;
    }
    return count;
}

void TaskStore::save(const TaskRecord& record) const {
    rules_.write_state(folder_of(record.task_id) / metadata_name, to_json(record).dump(2));
}

bool TaskStore::keep(Slot& task, const TaskRecord& updated) const {
    // Unlike the other paths, the record is set in memory before the save, and unsaved marks it
    // for save_pending when the write fails. The has_failed test stops end_in_memory's own call to
    // keep from coming back here.
    task.record = updated;
    try {
        save(updated);
        task.unsaved = false;
        // Only once the end is on disk: a restart must not find a live task without its audio.
        if (updated.ended())
            remove_audio(updated.task_id);
        return true;
    } catch (const std::exception& e) {
        task.unsaved = true;
        if (!updated.has_failed())
            end_in_memory(task, write_failure(e));
        return false;
    }
}

// ended_at is stamped now, and keep then tries to write the failure to disk.
void TaskStore::end_in_memory(Slot& task, const Verdict& why) const {
    TaskRecord updated = task.record;
    updated.err_no = why.err_no;
    updated.failed = why.failed;
    updated.ended_at = rules_.unix_now();
    keep(task, updated);
}

void TaskStore::remove_audio(const std::string& task_id) const {
    remove_quietly(audio_path(task_id));
}

fs::path TaskStore::folder_of(const std::string& task_id) const {
    return tasks_root_ / task_id;
}

bool is_no_space(const std::exception& error) {
    // Filesystem errors derive from std::system_error, so a full disk reported by std::filesystem
    // counts too.
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system != nullptr && system->code() == std::errc::no_space_on_device;
}

} // namespace ruvasto_service
