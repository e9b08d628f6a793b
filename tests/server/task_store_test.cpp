/*
 * Tests that a TaskStore keeps its tasks consistent when disk writes fail, when task folders are
 * damaged or stray, and when tasks expire, plus one test that a WorkerPool thread survives
 * throwing jobs. Faults are injected through StoreRules::write_state, whose closure reads a shared
 * Disk that each test rewrites between steps; one test uses a real one-megabyte tmpfs instead.
 * Most tests work with one store inside a scope, let it close, then open a new TaskStore over the
 * same folder and check that what reached the disk matches what the first store reported.
 */
#include "file_handle.h"
#include "fixed_engine.h"
#include "recognition_job.h"
#include "task_store.h"
#include "temp_folder.h"
#include "worker_pool.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/mount.h>
#include <system_error>

using namespace ruvasto_service;

namespace fs = std::filesystem;

namespace {

// Passed to every recognise_task call, so recognition is never asked to stop part way.
const StopFlag not_stopping{false};

// A disk whose state writes into one task's folder start failing after some
// writes pass, or, once full, fail everywhere.
struct Disk {
    // Name of the task folder whose state writes fail; empty means no folder is singled out.
    std::string failing_task;
    // Writes into the failing folder let through before the first failure; a value of 1 lets the
    // running mark pass and fails the progress write.
    int passes_left = 0;
    // The error every failing write throws, so tests can tell a full disk from other faults.
    std::errc error = std::errc::no_space_on_device;
    // When set, every state write fails, whatever folder it goes to.
    bool full = false;
};

StoreRules rules_on(const std::shared_ptr<Disk>& disk) {
    StoreRules rules;
    // The closure holds the shared Disk rather than a copy, so a test can rewrite *disk after the
    // store is built and the next write sees the change.
    rules.write_state = [disk](const fs::path& file, std::string_view text) {
        // A file counts as the failing task's when its parent folder's name equals failing_task.
        const bool in_failing_task =
            !disk->failing_task.empty() && file.parent_path().filename() == disk->failing_task;
        // Post-decrement: with passes_left 0 the first write fails; with 2 two writes pass and the
        // third fails. The count keeps falling after that, so once the failing task's writes start
        // failing, every later one fails too.
        if (disk->full || (in_failing_task && disk->passes_left-- <= 0))
            throw std::system_error(std::make_error_code(disk->error), "injected");
        replace_file(file, text);
    };
    return rules;
}

// Built once and shared by all tests; expect_finished looks for the first sentence of its fixed
// text.
const Engine& engine() {
    static const Engine fixed = make_fixed_engine("One. Two.");
    return fixed;
}

// Creates a task with both counts at one, sends its one slice of one byte and merges it, which
// leaves it queued for recognition; each step is expected not to be refused.
std::string merged_task(TaskStore& store) {
    const std::string task_id = store.create("app", "a.wav", 1, 1).task_id;
    EXPECT_FALSE(store.append_slice(task_id, "aaaaaaaaaa", "x").refused());
    EXPECT_FALSE(store.merge(task_id).refused());
    return task_id;
}

fs::path tasks_of(const TempFolder& folder) {
    return folder.path() / "tasks";
}

// True only for an existing directory with no entries; a missing path is not empty here.
bool is_empty_folder(const fs::path& path) {
    return fs::is_directory(path) && fs::directory_iterator(path) == fs::directory_iterator();
}

// ASSERT_TRUE leaves only this helper when the task is missing, so the calling test goes on to its
// later checks.
void expect_finished(TaskStore& store, const std::string& task_id) {
    const auto task = store.find(task_id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, status_finished);
    EXPECT_FALSE(task->has_failed());
    EXPECT_NE(store.result_text(task_id).find("One."), std::string::npos);
}

// Each case lets a number of writes into one task's folder pass before the next fails. A fault at
// the running mark always gives err_cannot_start; a later no-space fault gives err_no_space, and a
// later other fault gives err_state_not_written.
TEST(TaskStoreDisk, AStateWriteFailingDuringRecognitionFailsOnlyThatTask) {
    // Writes of one recognition in turn: running mark, progress, result, final state.
    const struct {
        const char* what;
        int passes;
        std::errc error;
        int err_no;
    } cases[] = {
        {"running mark", 0, std::errc::no_space_on_device, err_cannot_start},
        {"running mark, other fault", 0, std::errc::io_error, err_cannot_start},
        {"progress", 1, std::errc::no_space_on_device, err_no_space},
        {"progress, other fault", 1, std::errc::io_error, err_state_not_written},
        {"result", 2, std::errc::no_space_on_device, err_no_space},
        {"final state", 3, std::errc::no_space_on_device, err_no_space},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        auto disk = std::make_shared<Disk>();
        std::string failed, next;
        {
            TaskStore store(folder.path(), rules_on(disk));
            failed = merged_task(store);
            *disk = Disk{failed, c.passes, c.error};
            recognise_task(store, engine(), failed, not_stopping);
            const auto task = store.find(failed);
            EXPECT_EQ(task->err_no, c.err_no);
            EXPECT_FALSE(task->in_flight());
            // The failure shows in the progress data even when the task's final state could not be
            // written.
            EXPECT_NE(progress_data(*task).find("\"failed\""), std::string::npos);

            *disk = Disk{}; // the disk has room again
            // With room again, a second task must run to the end, so one failed task leaves the
            // store usable.
            next = merged_task(store);
            recognise_task(store, engine(), next, not_stopping);
            expect_finished(store, next);
            // The failed task's audio is removed all the same.
            EXPECT_FALSE(fs::exists(store.audio_path(failed)));
        }
        // The failure reached the disk once it could, and nothing runs twice.
        TaskStore reopened(folder.path());
        EXPECT_TRUE(reopened.tasks_to_recognise().empty());
        EXPECT_EQ(reopened.find(failed)->err_no, c.err_no);
        expect_finished(reopened, next);
    }
}

TEST(TaskStoreDisk, ATaskWhoseFolderCannotBeWrittenFailsInsteadOfStayingQueued) {
    TempFolder folder;
    TaskStore store(folder.path());
    const std::string blocked = merged_task(store);
    // Root may write anywhere, so the folder is put out of reach instead.
    const fs::path task_folder = tasks_of(folder) / blocked;
    const fs::path moved = folder.path() / "moved";
    // The real folder is kept aside so it can be put back once recognition has failed.
    fs::rename(task_folder, moved);
    // A plain file at the folder's path makes every write into the task's folder fail, for root as
    // for anyone.
    std::ofstream(task_folder) << "not a folder";

    recognise_task(store, engine(), blocked, not_stopping);
    EXPECT_EQ(store.find(blocked)->err_no, err_cannot_start);
    EXPECT_FALSE(store.find(blocked)->in_flight());

    fs::remove(task_folder);
    // Putting the folder back lets the reopened store read the task and its stored failure.
    fs::rename(moved, task_folder);
    const std::string next = merged_task(store);
    recognise_task(store, engine(), next, not_stopping);
    expect_finished(store, next);
    TaskStore reopened(folder.path());
    EXPECT_EQ(reopened.find(blocked)->err_no, err_cannot_start);
    // The blocked task is failed on disk and is not queued again.
    EXPECT_TRUE(reopened.tasks_to_recognise().empty());
}

// A creation that fails, whether on a full disk or on a name the store rejects, must leave no task
// folder behind.
TEST(TaskStoreDisk, AFailedCreationLeavesNothingBehind) {
    TempFolder folder;
    auto disk = std::make_shared<Disk>();
    TaskStore store(folder.path(), rules_on(disk));
    disk->full = true;
    try {
        store.create("app", "a.wav", 5, 1);
        ADD_FAILURE() << "a full disk created a task";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_space_on_device));
    }
    EXPECT_TRUE(is_empty_folder(tasks_of(folder)));

    disk->full = false;
    // A name made of raw bytes also makes create throw, and again nothing is left in the tasks
    // folder.
    EXPECT_ANY_THROW(store.create("app", "\xff\xfe.wav", 5, 1));
    EXPECT_TRUE(is_empty_folder(tasks_of(folder)));
    // After both failures an ordinary creation succeeds.
    EXPECT_FALSE(store.create("app", "a.wav", 5, 1).verdict.refused());
}

// Four tasks are left in different states by a working store, then a store opened on a full disk
// must still read them all and serve the finished one.
TEST(TaskStoreDisk, OpensOnAFullDiskAndServesWhatItHolds) {
    TempFolder folder;
    std::string finished, queued, running, unmerged;
    {
        TaskStore store(folder.path());
        finished = merged_task(store);
        recognise_task(store, engine(), finished, not_stopping);
        queued = merged_task(store);
        running = merged_task(store);
        // The store closes with this task started and never finished, so reopening sees an
        // interrupted run.
        ASSERT_TRUE(store.start(running));
        unmerged = store.create("app", "u.wav", 1, 1).task_id;
    }
    auto disk = std::make_shared<Disk>();
    disk->full = true;
    {
        TaskStore store(folder.path(), rules_on(disk));
        expect_finished(store, finished);
        EXPECT_EQ(store.find(unmerged)->status, status_created);
        // Both the queued task and the interrupted one are offered for recognition; the
        // interrupted one is counted once in interrupted.
        const std::vector<std::string> to_recognise = store.tasks_to_recognise();
        EXPECT_EQ(std::set<std::string>(to_recognise.begin(), to_recognise.end()),
                  (std::set<std::string>{queued, running}));
        EXPECT_EQ(store.find(running)->interrupted, 1);
        recognise_task(store, engine(), queued, not_stopping);
        // On the full disk the running mark cannot be written, so the start fails with
        // err_cannot_start.
        EXPECT_EQ(store.find(queued)->err_no, err_cannot_start);

        disk->full = false;
        // Once writes pass again, save_pending writes what could not be written while the disk was
        // full.
        store.save_pending();
    }
    TaskStore reopened(folder.path());
    // The interrupted task is stored back as queued, keeping its interrupted count, and only it
    // remains to recognise.
    EXPECT_EQ(reopened.find(running)->status, status_queued);
    EXPECT_EQ(reopened.find(running)->interrupted, 1);
    EXPECT_EQ(reopened.find(queued)->err_no, err_cannot_start);
    EXPECT_EQ(reopened.tasks_to_recognise(), std::vector<std::string>{running});
}

// A tmpfs of its own, so that a full disk is a real one; needs the right to mount.
class SmallDisk {
  public:
    // Mounting needs the right to do so; when it fails mounted_ stays false and the test using
    // this skips.
    SmallDisk() {
        mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // MNT_DETACH detaches the mount even if a file on it is still open.
    ~SmallDisk() {
        if (mounted_)
            ::umount2(folder_.path().c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return folder_.path(); }
    fs::path filler() const { return path() / "filler"; }

    // Each chunk size is written until a write throws, from 64 KiB down to one byte, so the disk
    // ends with no byte free; the catch ends one size and moves to the next.
    void fill() const {
        FileHandle file(filler(), O_WRONLY | O_CREAT | O_APPEND);
        for (std::size_t chunk : {std::size_t{64 * 1024}, std::size_t{4096}, std::size_t{1}}) {
            try {
                for (;;)
                    file.write_all(std::string(chunk, 'f'));
            } catch (const std::system_error&) {
            }
        }
    }
    // Removing the filler frees the space it held.
    void make_room() const { fs::remove(filler()); }

  private:
    TempFolder folder_;
    bool mounted_ = false;
};

TEST(TaskStoreDisk, ARealFullDiskRefusesCreationFailsTheStartAndStillOpens) {
    // One megabyte of tmpfs, so no-space errors come from the kernel, not from injected rules.
    const SmallDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    std::string finished, queued;
    {
        TaskStore store(disk.path());
        finished = merged_task(store);
        recognise_task(store, engine(), finished, not_stopping);
        queued = merged_task(store);
        disk.fill();
        try {
            store.create("app", "a.wav", 5, 1);
            ADD_FAILURE() << "a full disk created a task";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_space_on_device)) << e.what();
        }
        // Only the finished and the queued task have folders; the refused creation left none.
        EXPECT_EQ(std::distance(fs::directory_iterator(disk.path() / "tasks"), {}), 2);
        recognise_task(store, engine(), queued, not_stopping);
        // Starting the queued task fails because its running mark cannot be written.
        EXPECT_EQ(store.find(queued)->err_no, err_cannot_start);
    }
    TaskStore reopened(disk.path());
    expect_finished(reopened, finished);
    // Its failure never reached the disk, and it never began: it may run now.
    EXPECT_EQ(reopened.tasks_to_recognise(), std::vector<std::string>{queued});
    // Room again, so the queued task can run to the end on the reopened store.
    disk.make_room();
    recognise_task(reopened, engine(), queued, not_stopping);
    expect_finished(reopened, queued);
}

// One thread serves all three jobs, so the third runs only if the thread outlives a std::exception
// and a thrown int; the 30 s wait bounds the test if it does not.
TEST(TaskStoreDisk, NoExceptionLeavesAWorkerThread) {
    WorkerPool pool(1);
    std::promise<void> next_ran;
    pool.submit([] { throw std::runtime_error("broken job"); });
    pool.submit([] { throw 42; });
    pool.submit([&next_ran] { next_ran.set_value(); });
    EXPECT_EQ(next_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Reads task.json, sets one member and writes the whole file back, so each case changes exactly
// one value of otherwise valid metadata.
void edit_metadata(const fs::path& task_folder, const char* member, nlohmann::json value) {
    std::ifstream in(task_folder / "task.json");
    nlohmann::json metadata = nlohmann::json::parse(in);
    metadata[member] = std::move(value);
    replace_file(task_folder / "task.json", metadata.dump());
}

// One task is created per case and the cases are paired with tasks by index; on reopening each
// damaged folder must be moved to set-aside with one note, while the merged task still opens and
// stays queued.
TEST(TaskStoreState, DamagedTaskFoldersAreSetAsideAndTheRestOpens) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"negative bytes", [](const fs::path& f) { edit_metadata(f, "bytes_received", -1); }},
        {"bytes past the file", [](const fs::path& f) { edit_metadata(f, "bytes_received", 99); }},
        {"more slices than the file has",
         [](const fs::path& f) { edit_metadata(f, "slices_received", 5); }},
        {"oversized file", [](const fs::path& f) { edit_metadata(f, "file_len", 1LL << 40); }},
        {"unknown status", [](const fs::path& f) { edit_metadata(f, "status", 77); }},
        {"a count of the wrong type", [](const fs::path& f) { edit_metadata(f, "file_len", "1"); }},
        {"another task's metadata", [](const fs::path& f) { edit_metadata(f, "task_id", "x"); }},
        {"not JSON", [](const fs::path& f) { replace_file(f / "task.json", "{\"task_id"); }},
        {"audio missing", [](const fs::path& f) { fs::remove(f / "audio"); }},
        {"finished without a result",
         [](const fs::path& f) {
             edit_metadata(f, "status", status_finished);
             edit_metadata(f, "bytes_received", 1);
             edit_metadata(f, "slices_received", 1);
         }},
    };
    TempFolder folder;
    std::vector<std::string> damaged;
    std::string good;
    {
        TaskStore store(folder.path());
        good = merged_task(store);
        // These tasks are created but never merged, so the one merged task is the only one the
        // reopened store should offer.
        for (std::size_t i = 0; i < std::size(cases); ++i)
            damaged.push_back(store.create("app", "a.wav", 1, 1).task_id);
    }
    for (std::size_t i = 0; i < damaged.size(); ++i)
        cases[i].damage(tasks_of(folder) / damaged[i]);

    TaskStore reopened(folder.path());
    EXPECT_EQ(reopened.tasks_to_recognise(), std::vector<std::string>{good});
    const auto& notes = reopened.opening_notes();
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FALSE(reopened.find(damaged[i]));
        // The whole folder is moved, its metadata included, rather than deleted.
        EXPECT_TRUE(fs::exists(folder.path() / "set-aside" / damaged[i] / "task.json"));
        EXPECT_FALSE(fs::exists(tasks_of(folder) / damaged[i]));
        // rfind with position 0 checks that a note starts with the text; each damaged task gets
        // exactly one such note.
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [&](const std::string& note) {
                                    return note.rfind("set aside task folder " + damaged[i], 0) ==
                                           0;
                                }),
                  1);
    }
}

// The clock is a shared counter the rules read, so the test moves time by setting *now. Unmerged
// tasks go after unmerged_lifetime_seconds, finished and mismatched ones after keep_days, and a
// queued task is kept however old.
TEST(TaskStoreRetention, RemovesAudioAtTheEndAndTasksWhenTheyExpire) {
    TempFolder folder;
    auto now = std::make_shared<std::int64_t>(1'700'000'000);
    StoreRules rules;
    rules.keep_days = 2;
    rules.unix_now = [now] { return *now; };
    TaskStore store(folder.path(), rules);
    const std::int64_t start = *now;
    const std::string unmerged = store.create("app", "u.wav", 1, 1).task_id;
    const std::string finished = merged_task(store);
    recognise_task(store, engine(), finished, not_stopping);
    const std::string mismatched = store.create("app", "m.wav", 2, 1).task_id;
    // The task expects two bytes and none were sent; its merge result is not checked here.
    store.merge(mismatched);
    const std::string queued = merged_task(store);
    // Audio is removed as soon as recognition ends, long before the task itself expires.
    EXPECT_FALSE(fs::exists(store.audio_path(finished)));

    const struct {
        std::int64_t at;
        std::vector<std::string> kept;
    } steps[] = {
        {start + unmerged_lifetime_seconds - 1, {unmerged, finished, mismatched, queued}},
        {start + unmerged_lifetime_seconds, {finished, mismatched, queued}},
        {start + 2 * seconds_per_day - 1, {finished, mismatched, queued}},
        {start + 2 * seconds_per_day, {queued}},
        {start + 400 * seconds_per_day, {queued}},
    };
    for (const auto& step : steps) {
        *now = step.at;
        store.clean_up();
        for (const std::string& task_id : {unmerged, finished, mismatched, queued}) {
            const bool kept = std::count(step.kept.begin(), step.kept.end(), task_id) != 0;
            EXPECT_EQ(store.find(task_id).has_value(), kept) << step.at - start << " " << task_id;
            EXPECT_EQ(fs::exists(tasks_of(folder) / task_id), kept) << step.at - start;
        }
    }
    // The mismatched task's audio is gone by the end, while the queued task still has its audio.
    EXPECT_FALSE(fs::exists(store.audio_path(mismatched)));
    EXPECT_TRUE(fs::exists(store.audio_path(queued)));
}

TEST(TaskStoreRetention, OpeningRemovesStrayFilesAndFoldersAndKeepsFoldersPrivate) {
    TempFolder folder;
    std::string kept;
    {
        TaskStore store(folder.path());
        kept = store.create("app", "a.wav", 1, 1).task_id;
    }
    const fs::path kept_folder = tasks_of(folder) / kept;
    // A leftover beside task.json, a folder with audio but no metadata and a loose file in the
    // tasks folder must all be removed on opening.
    std::ofstream(kept_folder / "task.json.Xy12Zq") << "half written";
    fs::create_directory(tasks_of(folder) / "0123abcd");
    std::ofstream(tasks_of(folder) / "0123abcd" / "audio") << "orphan";
    std::ofstream(tasks_of(folder) / "stray.tmp") << "stray";
    // The task folder is opened up to others, so that opening must set it back to owner only.
    fs::permissions(kept_folder, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);

    TaskStore reopened(folder.path());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tasks_of(folder)))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{kept});
    EXPECT_TRUE(fs::exists(kept_folder / "task.json"));
    EXPECT_TRUE(fs::exists(kept_folder / "audio"));
    EXPECT_FALSE(fs::exists(kept_folder / "task.json.Xy12Zq"));
    for (const fs::path& private_folder : {tasks_of(folder), kept_folder})
        EXPECT_EQ(fs::status(private_folder).permissions(), fs::perms::owner_all) << private_folder;
    EXPECT_FALSE(reopened.create("app", "b.wav", 1, 1).verdict.refused());
    // A folder made by the reopened store is also owner only.
    for (const auto& entry : fs::directory_iterator(tasks_of(folder)))
        EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_all);
}

} // namespace
