#include "task_store.h"

#include "file_handle.h"
#include "random_text.h"
#include "slice_order.h"
#include "transer_api.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr const char* metadata_name = "task.json";
constexpr const char* audio_name = "audio";
constexpr const char* result_name = "result.json";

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

Verdict check_new_task(std::int64_t file_len, std::int64_t slice_num) {
    if (file_len < 0)
        return refuse(err_bad_field, "file_len is negative");
    if (file_len > largest_file)
        return refuse(err_file_too_large, "file_len is larger than 2 GiB");
    if (slice_num != slice_count(file_len))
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
    const std::string expected = slice_id_at(task.slices_received);
    if (slice_id != expected)
        return refuse(err_slice_out_of_order, "expected slice " + expected + ", got " + slice_id);
    return Verdict::accepted();
}

bool last_slice(const TaskRecord& task) {
    return task.slices_received + 1 == task.slice_num;
}

Verdict check_merge(const TaskRecord& task) {
    if (task.slices_received != task.slice_num)
        return refuse(err_merge_mismatch, "merge found " + std::to_string(task.slices_received) +
                                              " of " + std::to_string(task.slice_num) + " slices");
    if (task.bytes_received != task.file_len)
        return refuse(err_merge_mismatch, "merge found " + std::to_string(task.bytes_received) +
                                              " of " + std::to_string(task.file_len) + " bytes");
    return Verdict::accepted();
}

} // namespace

TaskStore::TaskStore(fs::path data_dir) : tasks_root_(std::move(data_dir) / "tasks") {
    fs::create_directories(tasks_root_);
    load_existing();
}

void TaskStore::load_existing() {
    for (const auto& entry : fs::directory_iterator(tasks_root_)) {
        // A folder without metadata is a creation that never got answered.
        if (entry.is_directory() && fs::exists(entry.path() / metadata_name))
            load_task(entry.path());
    }
}

void TaskStore::load_task(const fs::path& folder) {
    auto loaded = std::make_shared<Slot>();
    try {
        loaded->record =
            task_record_from_json(nlohmann::json::parse(read_whole_file(folder / metadata_name)));
    } catch (const std::exception& e) {
        skipped_.push_back("skipping task folder " + folder.filename().string() + ": " + e.what());
        return;
    }
    TaskRecord& record = loaded->record;
    // Bytes written after the last metadata update were never acknowledged.
    FileHandle(folder / audio_name, O_WRONLY | O_CREAT).truncate(record.bytes_received);
    if (record.being_recognised()) {
        record.status = status_queued;
        save(record);
        to_recognise_.push_back(record.task_id);
    }
    slots_.emplace(record.task_id, std::move(loaded));
}

Created TaskStore::create(const std::string& appid, const std::string& file_name,
                          std::int64_t file_len, std::int64_t slice_num) {
    if (Verdict verdict = check_new_task(file_len, slice_num); verdict.refused())
        return {verdict, {}};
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
    fs::create_directory(folder_of(record.task_id));
    FileHandle(folder_of(record.task_id) / audio_name, O_WRONLY | O_CREAT | O_TRUNC).sync();
    save(record);
    sync_directory(tasks_root_);
    slots_.emplace(record.task_id, created);
    return {Verdict::accepted(), record.task_id};
}

std::optional<TaskRecord> TaskStore::find(const std::string& task_id) const {
    std::shared_ptr<Slot> found;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(task_id);
        if (it == slots_.end())
            return std::nullopt;
        found = it->second;
    }
    std::lock_guard lock(found->mutex);
    return found->record;
}

TaskStore::SliceStart TaskStore::begin_slice(const std::string& task_id,
                                             const std::string& slice_id) {
    auto task = slot(task_id);
    {
        std::lock_guard lock(task->mutex);
        if (Verdict verdict = check_slice(task->record, slice_id); verdict.refused())
            return {verdict, nullptr};
        if (task->slice_arriving)
            return {refuse(err_slice_busy, "another slice of the task is still arriving"), nullptr};
        task->slice_arriving = true;
    }
    try {
        return {Verdict::accepted(), std::make_unique<SliceWriter>(*this, task)};
    } catch (...) {
        std::lock_guard lock(task->mutex);
        task->slice_arriving = false;
        throw;
    }
}

Verdict TaskStore::append_slice(const std::string& task_id, const std::string& slice_id,
                                std::string_view bytes) {
    SliceStart start = begin_slice(task_id, slice_id);
    if (start.verdict.refused())
        return start.verdict;
    if (Verdict verdict = start.writer->write(bytes); verdict.refused())
        return verdict;
    return start.writer->commit();
}

// Only the writer touches the task's audio while slice_arriving is set, so the
// bytes go out without holding the task's lock.
TaskStore::SliceWriter::SliceWriter(const TaskStore& store, std::shared_ptr<Slot> task)
    : store_(store), task_(std::move(task)), before_(task_->record),
      audio_(store.folder_of(before_.task_id) / audio_name, O_WRONLY | O_APPEND) {
    // Cuts off what a failed earlier attempt may have left past the accepted bytes.
    audio_.truncate(before_.bytes_received);
}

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

Verdict TaskStore::SliceWriter::write(std::string_view piece) {
    const auto size = static_cast<std::int64_t>(piece.size());
    if (written_ + size > largest_slice)
        return refuse(err_slice_too_large, "the slice is larger than 10485760 bytes");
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
    if (!last_slice(before_) && written_ != largest_slice)
        return refuse(err_slice_wrong_size, "a slice before the last must be exactly 10485760 "
                                            "bytes, this one has " +
                                                std::to_string(written_));
    return Verdict::accepted();
}

Verdict TaskStore::SliceWriter::commit() {
    if (Verdict verdict = check_whole(); verdict.refused())
        return verdict;
    audio_.sync();
    std::lock_guard lock(task_->mutex);
    TaskRecord updated = task_->record;
    updated.slices_received += 1;
    updated.bytes_received += written_;
    updated.status = status_uploading;
    store_.save(updated);
    task_->record = updated;
    task_->slice_arriving = false;
    settled_ = true;
    return Verdict::accepted();
}

Verdict TaskStore::merge(const std::string& task_id) {
    auto task = slot(task_id);
    std::lock_guard lock(task->mutex);
    TaskRecord updated = task->record;
    if (updated.has_failed())
        return refuse(err_wrong_state, "the task has failed: " + updated.failed);
    if (updated.status != status_created && updated.status != status_uploading)
        return refuse(err_wrong_state, "the task is already merged");
    const Verdict verdict = check_merge(updated);
    if (verdict.refused()) {
        updated.err_no = verdict.err_no;
        updated.failed = verdict.failed;
    } else {
        updated.status = status_queued;
    }
    save(updated);
    task->record = updated;
    return verdict;
}

void TaskStore::set_status(const std::string& task_id, int status, double done) {
    auto task = slot(task_id);
    std::lock_guard lock(task->mutex);
    if (task->record.has_failed())
        return;
    task->record.done = done;
    if (task->record.status == status)
        return;
    TaskRecord updated = task->record;
    updated.status = status;
    save(updated);
    task->record = updated;
}

void TaskStore::finish(const std::string& task_id, const std::string& result_text) {
    auto task = slot(task_id);
    std::lock_guard lock(task->mutex);
    replace_file(folder_of(task_id) / result_name, result_text);
    TaskRecord updated = task->record;
    updated.status = status_finished;
    save(updated);
    task->record = updated;
}

void TaskStore::fail(const std::string& task_id, const Verdict& why) {
    auto task = slot(task_id);
    std::lock_guard lock(task->mutex);
    TaskRecord updated = task->record;
    updated.err_no = why.err_no;
    updated.failed = why.failed;
    save(updated);
    task->record = updated;
}

std::string TaskStore::result_text(const std::string& task_id) const {
    return read_whole_file(folder_of(task_id) / result_name);
}

fs::path TaskStore::audio_path(const std::string& task_id) const {
    return folder_of(task_id) / audio_name;
}

std::vector<std::string> TaskStore::tasks_to_recognise() const {
    std::lock_guard lock(mutex_);
    return to_recognise_;
}

std::shared_ptr<TaskStore::Slot> TaskStore::slot(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(task_id);
    if (it == slots_.end())
        throw std::runtime_error("no task " + task_id);
    return it->second;
}

std::size_t TaskStore::count_in_flight() const {
    std::size_t count = 0;
    for (const auto& [id, task] : slots_) {
        std::lock_guard lock(task->mutex);
        count += task->record.in_flight() ? 1 : 0;
    }
    return count;
}

void TaskStore::save(const TaskRecord& record) const {
    replace_file(folder_of(record.task_id) / metadata_name, to_json(record).dump(2));
}

fs::path TaskStore::folder_of(const std::string& task_id) const {
    return tasks_root_ / task_id;
}
