#pragma once

#include "file_handle.h"
#include "lfasr_contract.h"
#include "refusals.h"
#include "task_record.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvasto_service {

inline constexpr std::int64_t largest_file = std::int64_t{2} << 30;
inline constexpr std::int64_t largest_slice = lfasr::slice_bytes;
inline constexpr std::size_t most_tasks_in_flight = 16;
inline constexpr std::size_t task_id_bytes = 16;
inline constexpr std::int64_t seconds_per_day = std::int64_t{24} * 60 * 60;
// A task never merged is taken for abandoned after this long.
inline constexpr std::int64_t unmerged_lifetime_seconds = seconds_per_day;
inline constexpr int default_keep_days = 7;
// A stray file younger than this may still be some write in progress.
inline constexpr std::int64_t stray_file_grace_seconds = std::int64_t{60} * 60;

std::int64_t unix_seconds_now();

// A full disk, as the store reports it: a std::system_error with no_space_on_device.
bool is_no_space(const std::exception& error);

// How long the store keeps what, and the seams tests turn.
struct StoreRules {
    // A finished or failed task is removed this many days after it ended.
    int keep_days = default_keep_days;
    std::function<std::int64_t()> unix_now = unix_seconds_now;
    // Writes one state file of a task whole (metadata or result).
    std::function<void(const std::filesystem::path&, std::string_view)> write_state =
        [](const std::filesystem::path& file, std::string_view text) { replace_file(file, text); };
};

struct Created {
    Verdict verdict;
    std::string task_id;
};

// The tasks on disk, one folder each: its metadata, the audio as uploaded so
// far and, once finished, the result. Safe to use from several threads; each
// task has its own lock, so uploads to different tasks do not wait on each other.
// A full disk shows as std::system_error with std::errc::no_space_on_device.
class TaskStore {
  public:
    // Loads the tasks already there, repairing what a crash may have left and
    // setting aside folders it cannot make sense of; then cleans up. Needs no
    // free space, so a full disk still serves what it holds.
    explicit TaskStore(std::filesystem::path data_dir, StoreRules rules = {});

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
    // The slice accepted last may come again, from a client that lost the
    // answer: it is accepted when its bytes are the stored ones, and changes nothing.
    SliceStart begin_slice(const std::string& task_id, const std::string& slice_id);
    // The same for a slice that is whole at hand.
    Verdict append_slice(const std::string& task_id, const std::string& slice_id,
                         std::string_view bytes);
    // Queues the task. A merge refused for a task not yet merged (slices that
    // do not add up, a state that cannot be written) fails the task for good,
    // so that its next progress tells the client so.
    Verdict merge(const std::string& task_id);

    // Records on disk that recognition began, so that a task which takes the
    // process down is counted at the next start and not run again for ever.
    // False when the task is not queued or the record cannot be written; the
    // task has then failed.
    bool start(const std::string& task_id);
    // These never throw: a state that cannot be written fails the task in
    // memory, and the state is written once the disk allows. The share done is
    // kept in memory only.
    void set_status(const std::string& task_id, int status, double done = 0);
    // False when the task had failed before or fails now for its result.
    bool finish(const std::string& task_id, const std::string& result_text);
    // The first reason a task failed is the one it keeps.
    void fail(const std::string& task_id, const Verdict& why);
    // Puts a running task back in the queue, on disk too, so that the next
    // start runs it from the beginning: it was stopped, not its cause. Never
    // throws; when the disk refuses, the next start counts it as one the
    // process died in.
    void queue_again(const std::string& task_id);
    // Writes the states that could not be written before.
    void save_pending();
    // Removes expired tasks, the audio of ended ones, stray files and folders
    // without task state.
    void clean_up();

    // The queued tasks that will start before this one; 0 when it is not queued.
    std::size_t ahead_of(const std::string& task_id) const;

    std::string result_text(const std::string& task_id) const;
    std::filesystem::path audio_path(const std::string& task_id) const;
    // Tasks that were queued or being recognised when the store was opened,
    // oldest first.
    std::vector<std::string> tasks_to_recognise() const;
    // Log lines of the opening: folders set aside, tasks failed, what was cleaned up.
    const std::vector<std::string>& opening_notes() const { return notes_; }

  private:
    struct Slot {
        std::mutex mutex;
        TaskRecord record;
        // The record in memory is newer than the one on disk.
        bool unsaved = false;
        bool slice_arriving = false;
    };

    void load_existing();
    void load_task(const std::filesystem::path& folder);
    // A task the process died in runs again, until it has done so too often.
    void take_up_interrupted(Slot& task);
    // Throws std::runtime_error saying why when the folder makes no sense.
    TaskRecord read_task(const std::filesystem::path& folder) const;
    void set_aside(const std::filesystem::path& folder, const std::string& why);
    // Stray files last changed after `stray_before` (Unix seconds) are left alone.
    void clean_up(std::int64_t stray_before, std::vector<std::string>& notes);
    void clean_folder(const std::filesystem::path& folder, const Slot& task,
                      std::int64_t stray_before) const;
    bool expired(const TaskRecord& record) const;
    std::shared_ptr<Slot> slot(const std::string& task_id) const;
    std::shared_ptr<Slot> slot_if_any(const std::string& task_id) const;
    std::size_t count_in_flight() const;
    void save(const TaskRecord& record) const;
    // Keeps `updated` in memory whatever the disk does; false when it is not on
    // disk, and a task not failed yet has then failed. An end on disk takes the audio.
    bool keep(Slot& task, const TaskRecord& updated) const;
    void end_in_memory(Slot& task, const Verdict& why) const;
    void remove_audio(const std::string& task_id) const;
    std::filesystem::path folder_of(const std::string& task_id) const;

    std::filesystem::path data_dir_;
    std::filesystem::path tasks_root_;
    StoreRules rules_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
    std::vector<std::string> to_recognise_;
    // Taken under a task's lock, which must not wait on the store's.
    std::atomic<std::int64_t> last_queue_place_{0};
    std::vector<std::string> notes_;
};

// One slice on its way into its task's audio file. Not thread-safe; one
// upload uses it from start to end.
class TaskStore::SliceWriter {
  public:
    // A repeat is the last accepted slice sent again: its bytes are compared
    // with the stored ones, and accepted when equal without a change.
    SliceWriter(const TaskStore& store, std::shared_ptr<Slot> task, bool repeat);
    SliceWriter(const SliceWriter&) = delete;
    SliceWriter& operator=(const SliceWriter&) = delete;
    ~SliceWriter();

    // Refuses a piece that takes the slice past its size; nothing of it is kept then.
    Verdict write(std::string_view piece);
    // The slice is on disk and counted before this returns an acceptance.
    Verdict commit();

  private:
    Verdict check_whole() const;
    Verdict compare(std::string_view piece);
    void take_back();

    const TaskStore& store_;
    std::shared_ptr<Slot> task_;
    TaskRecord before_;
    FileHandle audio_;
    std::int64_t written_ = 0;
    bool settled_ = false;
    // Set for a repeat: the size of the slice it repeats, and the stored bytes.
    std::int64_t repeated_size_ = 0;
    std::ifstream accepted_;
};

} // namespace ruvasto_service
