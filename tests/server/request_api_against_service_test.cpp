#include "running_service.h"
#include "temp_folder.h"
#include "transer_api.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <system_error>
#include <thread>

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

} // namespace
