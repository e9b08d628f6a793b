#pragma once

#include "file_handle.h"
#include "refusals.h"
#include "task_record.h"
#include "transer_api.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::int64_t largest_file = std::int64_t{2} << 30;
inline constexpr std::int64_t largest_slice = file_piece_sice;
inline constexpr std::size_t most_tasks_in_flight = 16;
inline constexpr std::size_t task_id_bytes = 16;

struct Created {
    Verdict verdict;
    std::string task_id;
};

// The tasks on disk, one folder each: its metadata, the audio as uploaded so
// far and, once finished, the result. Safe to use from several threads; each
// task has its own lock, so uploads to different tasks do not wait on each other.
class TaskStore {
  public:
    // Loads the tasks already there, repairing what a crash may have left.
    explicit TaskStore(std::filesystem::path data_dir);

    Created create(const std::string& appid, const std::string& file_name, std::int64_t file_len,
                   std::int64_t slice_num);
    std::optional<TaskRecord> find(const std::string& task_id) const;

    class SliceWriter;
    struct SliceStart {
        Verdict verdict;
        std::unique_ptr<SliceWriter> writer; // set when the slice may be written
    };
    // A slice arrives piece by piece: begin_slice, write, commit. Until the commit
    // the task is as it was; a writer dropped uncommitted takes its bytes back.
    SliceStart begin_slice(const std::string& task_id, const std::string& slice_id);
    // The same for a slice that is whole at hand.
    Verdict append_slice(const std::string& task_id, const std::string& slice_id,
                         std::string_view bytes);
    // A merge whose slices do not add up fails the task for good.
    Verdict merge(const std::string& task_id);

    // The share done is kept in memory only; a restart begins the task again.
    void set_status(const std::string& task_id, int status, double done = 0);
    void finish(const std::string& task_id, const std::string& result_text);
    void fail(const std::string& task_id, const Verdict& why);

    std::string result_text(const std::string& task_id) const;
    std::filesystem::path audio_path(const std::string& task_id) const;
    // Tasks that were queued or being recognised when the store was opened.
    std::vector<std::string> tasks_to_recognise() const;
    // Log lines on task folders that could not be loaded.
    const std::vector<std::string>& skipped_folders() const { return skipped_; }

  private:
    struct Slot {
        std::mutex mutex;
        TaskRecord record;
        bool slice_arriving = false;
    };

    void load_existing();
    void load_task(const std::filesystem::path& folder);
    std::shared_ptr<Slot> slot(const std::string& task_id) const;
    std::size_t count_in_flight() const;
    void save(const TaskRecord& record) const;
    std::filesystem::path folder_of(const std::string& task_id) const;

    std::filesystem::path tasks_root_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
    std::vector<std::string> to_recognise_;
    std::vector<std::string> skipped_;
};

// One slice on its way into its task's audio file. Not thread-safe; one
// upload uses it from start to end.
class TaskStore::SliceWriter {
  public:
    SliceWriter(const TaskStore& store, std::shared_ptr<Slot> task);
    SliceWriter(const SliceWriter&) = delete;
    SliceWriter& operator=(const SliceWriter&) = delete;
    ~SliceWriter();

    // Refuses a piece that takes the slice past its size; nothing of it is kept then.
    Verdict write(std::string_view piece);
    // The slice is on disk and counted before this returns an acceptance.
    Verdict commit();

  private:
    Verdict check_whole() const;
    void take_back();

    const TaskStore& store_;
    std::shared_ptr<Slot> task_;
    TaskRecord before_;
    FileHandle audio_;
    std::int64_t written_ = 0;
    bool settled_ = false;
};
