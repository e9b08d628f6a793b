#pragma once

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

    // The slice is on disk before this returns an acceptance.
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
