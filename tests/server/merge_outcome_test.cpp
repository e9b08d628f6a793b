#include "endpoint_handlers.h"
#include "file_handle.h"
#include "recognition/engine.h"
#include "signing.h"
#include "task_store.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

using namespace ruvasto_service;

namespace {

constexpr const char* appid = "merge-app";
constexpr const char* secret = "merge-secret";
constexpr std::int64_t service_now = 1700000000;

// What the test may break on the service's side before the merge.
struct Breakage {
    bool write_fails = false;
    std::errc error = std::errc::io_error;
    bool queue_fails = false;
};

// How the client signs its calls.
struct Caller {
    std::string appid = ::appid;
    std::string secret = ::secret;
    std::int64_t ts = service_now;
    bool names_task = true;
};

FormFields signed_fields(const Caller& caller, const std::string& task_id) {
    const std::string ts = std::to_string(caller.ts);
    FormFields fields{{"app_id", caller.appid},
                      {"ts", ts},
                      {"signa", make_signa(caller.appid, caller.secret, ts)}};
    if (caller.names_task)
        fields["task_id"] = task_id;
    return fields;
}

constexpr std::optional<std::errc> writes = std::nullopt;

struct MergeCase {
    const char* what;
    // Slices uploaded before the merge, of the task's two.
    int slices;
    // How the merge's state write fails, if it does.
    std::optional<std::errc> write_error;
    bool queue_fails;
    Caller caller;
    // Merges sent; a client sends one, a confused one two.
    int merges;
    bool failed_before;
    // Where the task should be left: an ended or moving state, or unmerged
    // because the caller failed its check, whose progress is then refused alike.
    bool left_unmerged;
};

struct Service {
    explicit Service(const TempFolder& folder, std::shared_ptr<Breakage> breakage)
        : store(folder.path(), rules(breakage)),
          handlers(
              {appid, secret}, store,
              [breakage](const std::string&) {
                  if (breakage->queue_fails)
                      throw std::runtime_error("no room in the queue");
              },
              [] { return service_now; }) {}

    static StoreRules rules(const std::shared_ptr<Breakage>& breakage) {
        StoreRules rules;
        rules.unix_now = [] { return service_now; };
        rules.write_state = [breakage](const std::filesystem::path& file, std::string_view text) {
            if (breakage->write_fails)
                throw std::system_error(std::make_error_code(breakage->error), "injected");
            replace_file(file, text);
        };
        return rules;
    }

    TaskStore store;
    EndpointHandlers handlers;
};

bool moving_or_ended(int status) {
    return status == status_queued || status == status_decoding || status == status_recognising ||
           status == status_finished;
}

} // namespace

// A client polls whatever its merge was told, so every way a merge can go must
// leave a task that moves on or has failed; the only tasks left unmerged are
// those of a caller the service cannot trust, whose progress calls are refused
// the same way and end the client's job.
TEST(MergeOutcome, EveryMergeLeavesATaskThatMovesOnOrFailsOrACallerRefusedAlike) {
    const Caller client;
    const MergeCase cases[] = {
        {"every slice in", 2, writes, false, client, 1, false, false},
        {"a slice missing", 1, writes, false, client, 1, false, false},
        {"state not written", 2, std::errc::io_error, false, client, 1, false, false},
        {"disk full", 2, std::errc::no_space_on_device, false, client, 1, false, false},
        {"queueing fails", 2, writes, true, client, 1, false, false},
        {"merged twice", 2, writes, false, client, 2, false, false},
        {"task failed before", 2, writes, false, client, 1, true, false},
        {"wrong secret", 2, writes, false, {appid, "other-secret"}, 1, false, true},
        {"unknown app", 2, writes, false, {"other-app", secret}, 1, false, true},
        {"stale ts", 2, writes, false, {appid, secret, service_now - 3600}, 1, false, true},
        {"no task_id", 2, writes, false, {appid, secret, service_now, false}, 1, false, true},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        auto breakage = std::make_shared<Breakage>();
        Service service(folder, breakage);
        const std::string task_id =
            service.store.create(appid, "a.wav", lfasr::slice_bytes + 1, 2).task_id;
        const std::string slice(lfasr::slice_bytes, 'x');
        if (c.slices >= 1) {
            ASSERT_FALSE(service.store.append_slice(task_id, "aaaaaaaaaa", slice).refused());
        }
        if (c.slices >= 2) {
            ASSERT_FALSE(service.store.append_slice(task_id, "aaaaaaaaab", "y").refused());
        }
        if (c.failed_before)
            service.store.fail(task_id, {err_engine_fault, "broke earlier"});
        *breakage = {c.write_error.has_value(), c.write_error.value_or(std::errc::io_error),
                     c.queue_fails};

        for (int i = 0; i < c.merges; ++i)
            service.handlers.merge(signed_fields(c.caller, task_id));
        const nlohmann::json progress =
            service.handlers.get_progress(signed_fields(c.caller, task_id));
        const TaskRecord task = *service.store.find(task_id);

        EXPECT_EQ(!task.merged() && !task.has_failed(), c.left_unmerged);
        if (c.left_unmerged) {
            EXPECT_NE(progress.at("ok"), 0) << progress;
            continue;
        }
        ASSERT_EQ(progress.at("ok"), 0) << progress;
        const int err_no = progress.at("err_no");
        const auto data = nlohmann::json::parse(progress.at("data").get<std::string>());
        if (err_no == lfasr::progress_no_error || err_no == lfasr::progress_still_no_error) {
            EXPECT_TRUE(moving_or_ended(data.at("status"))) << progress;
        } else {
            EXPECT_FALSE(progress.at("failed").get<std::string>().empty()) << progress;
            EXPECT_EQ(data.at("desc"), "failed");
        }
    }
}

// The state that could not be written is written once the disk allows, so a
// restart finds the failure and does not wait on the task either.
TEST(MergeOutcome, AMergeNotRecordedFailsTheTaskOnDiskOnceItCanBeWritten) {
    TempFolder folder;
    auto breakage = std::make_shared<Breakage>();
    std::string task_id;
    {
        Service service(folder, breakage);
        task_id = service.store.create(appid, "a.wav", 1, 1).task_id;
        ASSERT_FALSE(service.store.append_slice(task_id, "aaaaaaaaaa", "x").refused());
        breakage->write_fails = true;
        const nlohmann::json merge = service.handlers.merge(signed_fields({}, task_id));
        EXPECT_EQ(merge.at("err_no"), err_state_not_written);
        breakage->write_fails = false;
        service.store.save_pending();
    }
    TaskStore reopened(folder.path(), Service::rules(breakage));
    ASSERT_TRUE(reopened.find(task_id));
    EXPECT_EQ(reopened.find(task_id)->err_no, err_state_not_written);
    EXPECT_TRUE(reopened.tasks_to_recognise().empty());
}
