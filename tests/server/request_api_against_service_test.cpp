#include "job_checks.h"
#include "running_service.h"
#include "temp_folder.h"
#include "transer_api.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

using namespace ruvasto_service;

namespace {

constexpr const char* appid = test_appid;
constexpr const char* secret = test_secret;
constexpr auto quick_poll = std::chrono::milliseconds(50);

void write_bytes(const std::filesystem::path& file, std::size_t size) {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i)
        out.put(static_cast<char>(i * 7919 % 251));
}

std::string transcribe(const RunningService& service, const std::filesystem::path& audio) {
    RequestApi api(appid, secret, audio.string(), service.api_root(),
                   [](std::chrono::seconds) { std::this_thread::sleep_for(quick_poll); });
    const JobOutcome outcome = api.all_api_request();
    EXPECT_EQ(outcome.kind, JobOutcome::Kind::completed);
    return api.finall_result(outcome.task_id);
}

TEST(ClientAgainstService, TranscribesAFileOfSeveralSlices) {
    TempFolder folder;
    RunningService service(folder.path() / "data");
    const auto audio = folder.path() / "talk.mp3";
    write_bytes(audio, 2 * 10485760 + 4321);
    EXPECT_EQ(transcribe(service, audio), "First sentence here.第二句。Third one!");
}

TEST(ClientAgainstService, TranscribesAnEmptyFileToAnEmptyText) {
    TempFolder folder;
    RunningService service(folder.path() / "data");
    const auto audio = folder.path() / "empty.wav";
    write_bytes(audio, 0);
    EXPECT_EQ(transcribe(service, audio), "");
}

TEST(ClientAgainstService, AFullDiskRefusesThePreparationAndLeavesNothing) {
    TempFolder folder;
    auto full = std::make_shared<bool>(true);
    StoreRules rules;
    rules.write_state = [full](const std::filesystem::path& file, std::string_view text) {
        if (*full)
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "full");
        replace_file(file, text);
    };
    RunningService service(folder.path() / "data", rules);
    const auto audio = folder.path() / "talk.mp3";
    write_bytes(audio, 4321);
    RequestApi api(appid, secret, audio.string(), service.api_root(), [](std::chrono::seconds) {});
    testing::internal::CaptureStdout();
    EXPECT_EQ(api.all_api_request().kind, JobOutcome::Kind::preparation_failed);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(R"("err_no":10507,"failed":"no space")"), std::string::npos) << log;
    const auto tasks = folder.path() / "data" / "tasks";
    EXPECT_EQ(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator());

    *full = false;
    EXPECT_EQ(transcribe(service, audio), "First sentence here.第二句。Third one!");
}

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// What a step logs; a step that throws fails the test with its error and log.
std::string log_of(const std::function<void()>& step) {
    CaptureStdout();
    std::string error;
    try {
        step();
    } catch (const std::exception& e) {
        error = e.what();
    }
    const std::string log = GetCapturedStdout();
    if (!error.empty())
        ADD_FAILURE() << error << "\n--- log ---\n" << log;
    return log;
}

// The service takes slices only in the order of their ids, so a job of 27
// slices that it finishes sent "aaaaaaaaba" as the 27th, after "aaaaaaaaaz".
TEST(ClientAgainstService, SendsOneSliceForEachTenMebibytesStarted) {
    const struct {
        const char* what;
        std::uintmax_t size;
        int slices;
    } cases[] = {
        {"exactly the slice size", 10485760, 1},
        {"one byte into the 27th slice", 26 * std::uintmax_t{10485760} + 1, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        RunningService service(folder.path() / "data");
        const auto audio = folder.path() / "long.mp3";
        std::ofstream(audio, std::ios::binary).close();
        std::filesystem::resize_file(audio, c.size); // sparse: no disk for the source
        std::string transcript;
        const std::string log = log_of([&] { transcript = transcribe(service, audio); });
        EXPECT_EQ(transcript, "First sentence here.第二句。Third one!");
        const std::string slices = std::to_string(c.slices);
        EXPECT_NE(log.find(" created for " + std::to_string(c.size) + " bytes in " + slices +
                           " slices\n"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(has_line(log, "upload slice " + slices + " success")) << log;
        EXPECT_FALSE(has_line(log, "upload slice " + std::to_string(c.slices + 1) + " success"));
        EXPECT_EQ(log.find("refused /upload"), std::string::npos) << log;
    }
}

// The service refuses a slice past the file_len it was told, so a finished job
// sent the file as the preparation announced it, not as it grew.
TEST(ClientAgainstService, AFileThatGrowsDuringTheJobIsSentAsAnnounced) {
    TempFolder folder;
    const auto audio = folder.path() / "growing.wav";
    // Set on the service's thread, read on this one.
    auto grown = std::make_shared<std::atomic<bool>>(false);
    StoreRules rules;
    // The store writes the new task's state while the preparation is answered.
    rules.write_state = [audio, grown](const std::filesystem::path& file, std::string_view text) {
        if (!grown->exchange(true))
            append_bytes(audio, 2 * 10485760);
        replace_file(file, text);
    };
    RunningService service(folder.path() / "data", rules);
    write_bytes(audio, 10485760 + 4321);

    RequestApi api(appid, secret, audio.string(), service.api_root(),
                   [](std::chrono::seconds) { std::this_thread::sleep_for(quick_poll); });
    // And once more between the first slice and the second.
    api.set_observer([&audio, grown_again = false](const TransferProgress& progress) mutable {
        if (progress.slices_sent == 1 && !std::exchange(grown_again, true))
            append_bytes(audio, 10485760);
    });
    JobOutcome outcome{JobOutcome::Kind::task_failed, {}};
    const std::string log = log_of([&] { outcome = api.all_api_request(); });
    ASSERT_EQ(outcome.kind, JobOutcome::Kind::completed) << log;
    EXPECT_TRUE(*grown);
    EXPECT_NE(log.find(" created for 10490081 bytes in 2 slices\n"), std::string::npos) << log;
    EXPECT_TRUE(has_line(log, "upload slice 2 success")) << log;
    EXPECT_EQ(log.find("upload slice 3"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::file_size(audio), 4 * 10485760 + 4321u);
    EXPECT_EQ(api.finall_result(outcome.task_id), "First sentence here.第二句。Third one!");
}

// The client does not look at the merge's answer, so the task itself must
// say that it failed when its queueing could not be recorded.
TEST(ClientAgainstService, ATaskFolderUnwritableAtTheMergeEndsTheJobAsTaskFailed) {
    TempFolder folder;
    RunningService service(folder.path() / "data");
    const auto audio = folder.path() / "talk.mp3";
    write_bytes(audio, 4321);
    RequestApi api(appid, secret, audio.string(), service.api_root(),
                   [](std::chrono::seconds) { std::this_thread::sleep_for(quick_poll); });
    // Root may write anywhere, so the folder is put out of reach instead.
    api.set_observer([&folder](const TransferProgress& progress) {
        if (progress.stage != TransferStage::merging)
            return;
        const auto task_folder = folder.path() / "data" / "tasks" / progress.task_id;
        std::filesystem::rename(task_folder, folder.path() / "moved");
        std::ofstream(task_folder) << "not a folder";
    });
    JobOutcome outcome{JobOutcome::Kind::completed, {}};
    const std::string log = log_of([&] { outcome = api.all_api_request(); });
    EXPECT_EQ(outcome.kind, JobOutcome::Kind::task_failed) << log;
    EXPECT_TRUE(has_line(log, "task error: the task's state could not be written")) << log;
    EXPECT_EQ(log.find("is in processing"), std::string::npos) << log;
}

} // namespace
