#include "credential_file.h"
#include "fake_lfasr.h"
#include "shell_test_support.h"

#include <future>
#include <gtest/gtest.h>

using Statements = std::vector<std::string>;

namespace {

const std::string loading = "app.loading=true;";
const std::string failed_end = "app.setData();app.loading=false;app.transferError();";
const std::string success_end = "app.setData();app.loading=false;app.openSuccess();";
const std::string start_error = "app.starterror()";
const std::string job_failed_text = "音频解析错误，请重新上传";

// A bridge with saved credentials, an audio file and a client pointed at `root`.
struct TransferBench {
    explicit TransferBench(const std::string& root) : api_root(root) {}

    TempDir dir;
    std::filesystem::path audio = dir / "录音.wav";
    std::string api_root;
    // Before the bridge, which loads the credentials as it is built.
    bool prepared = prepare_files();
    RecordingPage page;
    API api{dir / "result.txt", page.runner(), no_dialog,
            [this](std::string appid, std::string secret, std::string path) {
                return RequestApi(std::move(appid), std::move(secret), std::move(path), api_root,
                                  [](std::chrono::seconds) {});
            }};

    bool prepare_files() {
        save_credentials(dir / "result.txt", {"app-one", "secret-one"});
        write_file(audio, std::string(1000, 'x'));
        return true;
    }

    // Runs one transfer and gives what it wrote to standard output.
    std::string transfer() {
        testing::internal::CaptureStdout();
        api.start_transfer(audio.string());
        return testing::internal::GetCapturedStdout();
    }
};

std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return {};
}

// A port on which nothing listens.
std::string unreachable_root() {
    int port = 0;
    {
        FakeLfasr gone;
        port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/api";
}

} // namespace

TEST(TransferCommand, RefusesBeforeAnyCallWhenCredentialsOrPathAreMissing) {
    struct Case {
        Credentials saved;
        std::string path;
        std::string statement;
    };
    const std::vector<Case> cases{
        {{"", ""}, "/a.wav", start_error},          {{"id", ""}, "/a.wav", start_error},
        {{"", "secret"}, "/a.wav", start_error},    {{"", ""}, "", start_error},
        {{"id", "secret"}, "", "app.openError();"},
    };
    FakeLfasr service;
    for (const Case& c : cases) {
        TransferBench bench(service.api_root());
        save_credentials(bench.dir / "result.txt", c.saved);
        API api(bench.dir / "result.txt", bench.page.runner(), no_dialog);
        api.start_transfer(c.path);
        EXPECT_EQ(bench.page.statements(), Statements{c.statement}) << c.path;
        EXPECT_EQ(api.return_data(), "");
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(TransferCommand, AnEmptyPathIsRecordedAsTheTarget) {
    FakeLfasr service;
    TransferBench bench(service.api_root());
    bench.api.start_transfer("/first.wav");
    bench.api.start_transfer("");
    testing::internal::CaptureStdout();
    bench.api.stop_search();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bench.page.statements().back(), "app.loading=false;");
    EXPECT_EQ(bench.page.statements().at(bench.page.statements().size() - 2), "app.openError();");
}

TEST(TransferCommand, TurnsEachJobOutcomeIntoItsStatementsAndResultText) {
    struct Case {
        std::string name;
        std::function<void(FakeLfasr&)> script;
        Statements statements;
        std::string result;
        bool logs_failure;
    };
    const std::vector<Case> cases{
        {"completed",
         [](FakeLfasr& s) {
             s.script_whole_job("task-1", 2, {"你好，", "世界。"});
         },
         {loading, success_end},
         "你好，世界。",
         false},
        {"result refused",
         [](FakeLfasr& s) {
             s.script_whole_job("task-1", 0, {"x"});
             s.script("/getResult", {refused_reply()});
         },
         {loading, success_end},
         "音频文件解析错误",
         false},
        {"preparation refused",
         [](FakeLfasr& s) { s.script("/prepare", {refused_reply()}); },
         {loading, failed_end},
         job_failed_text,
         true},
        {"task failed",
         [](FakeLfasr& s) {
             s.script_whole_job("task-1", 0, {"x"});
             s.script("/getProgress", {progress_reply(4, 26601, "bad audio")});
         },
         {loading, failed_end},
         job_failed_text,
         true},
        {"slice refused",
         [](FakeLfasr& s) {
             s.script_whole_job("task-1", 0, {"x"});
             s.script("/upload", {refused_reply()});
         },
         {loading, start_error},
         "",
         false},
        {"progress refused",
         [](FakeLfasr& s) {
             s.script_whole_job("task-1", 0, {"x"});
             s.script("/getProgress", {refused_reply()});
         },
         {loading, start_error},
         "",
         false},
        {"reply not json",
         [](FakeLfasr& s) { s.script("/prepare", {{"<html>busy</html>"}}); },
         {loading, start_error},
         "",
         false},
        {"final result call breaks",
         [](FakeLfasr& s) {
             s.script_whole_job("task-1", 0, {"x"});
             ScriptedReply hang_up;
             hang_up.hang_up = true;
             s.script("/getResult", {hang_up});
         },
         {loading, start_error},
         "",
         false},
    };
    for (const Case& c : cases) {
        FakeLfasr service;
        c.script(service);
        TransferBench bench(service.api_root());
        const std::string log = bench.transfer();
        EXPECT_EQ(bench.page.statements(), c.statements) << c.name;
        EXPECT_EQ(bench.api.return_data(), c.result) << c.name;
        EXPECT_EQ(log.find("cuowu\n") != std::string::npos, c.logs_failure) << c.name << log;
        EXPECT_EQ(log.find("secret-one"), std::string::npos) << c.name;
    }
}

TEST(TransferCommand, FailsWhenTheServiceCannotBeReached) {
    TransferBench bench(unreachable_root());
    bench.transfer();
    EXPECT_EQ(bench.page.statements(), (Statements{loading, start_error}));
}

TEST(TransferCommand, FailsWhenTheAudioFileIsMissing) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"x"});
    TransferBench bench(service.api_root());
    std::filesystem::remove(bench.audio);
    bench.transfer();
    EXPECT_EQ(bench.page.statements(), (Statements{loading, start_error}));
}

TEST(TransferCommand, FailsWhenTheAudioFileGoesWhileThePollRuns) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"x"});
    TransferBench bench(service.api_root());
    service.on("/getProgress", [&](const RecordedRequest&) {
        std::filesystem::remove(bench.audio);
        return progress_reply(4);
    });
    bench.transfer();
    EXPECT_EQ(bench.page.statements(), (Statements{loading, start_error}));
    EXPECT_TRUE(service.requests_to("/getResult").empty());
}

TEST(TransferCommand, AnErrorLeavesTheEarlierResultText) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"早先的文字"});
    TransferBench bench(service.api_root());
    bench.transfer();
    service.script("/prepare", {{"not json"}});
    bench.transfer();
    EXPECT_EQ(bench.page.statements(), (Statements{loading, success_end, loading, start_error}));
    EXPECT_EQ(bench.api.return_data(), "早先的文字");
}

namespace {

// Two jobs on one service: task-1 waits in its first poll until released.
struct OverlappingJobs {
    OverlappingJobs() {
        service.script_whole_job("unused", 0, {});
        service.on("/prepare", [this](const RecordedRequest&) {
            return ok_reply("task-" + std::to_string(++prepared));
        });
        service.on("/getProgress", [this](const RecordedRequest& request) {
            if (field(request, "task_id") == "task-1") {
                first_polling.set_value();
                release_first.wait();
            }
            return progress_reply(9);
        });
        service.on("/getResult", [this](const RecordedRequest& request) {
            const std::string task = field(request, "task_id");
            if (task == "task-1" && first_breaks) {
                ScriptedReply hang_up;
                hang_up.hang_up = true;
                return hang_up;
            }
            return result_reply({"text of " + task});
        });
    }

    // Starts the first job and returns once it is waiting in its poll.
    void start_first() {
        first = std::thread([this] { bench.api.start_transfer(bench.audio.string()); });
        first_polling.get_future().wait();
    }
    void finish_first() {
        releaser.set_value();
        first.join();
    }

    FakeLfasr service;
    int prepared = 0;
    bool first_breaks = false;
    std::promise<void> first_polling;
    std::promise<void> releaser;
    std::shared_future<void> release_first = releaser.get_future().share();
    TransferBench bench{service.api_root()};
    std::thread first;
};

} // namespace

TEST(TransferCommand, TheLastOfTwoOverlappingJobsToFinishSetsTheText) {
    OverlappingJobs jobs;
    testing::internal::CaptureStdout();
    jobs.start_first();
    jobs.bench.api.start_transfer(jobs.bench.audio.string());
    EXPECT_EQ(jobs.bench.api.return_data(), "text of task-2");
    jobs.finish_first();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(jobs.bench.api.return_data(), "text of task-1");
    EXPECT_EQ(jobs.bench.page.statements(),
              (Statements{loading, loading, success_end, success_end}));
}

TEST(TransferCommand, AnOverlappingJobThatBreaksLeavesTheOtherJobsText) {
    OverlappingJobs jobs;
    jobs.first_breaks = true;
    testing::internal::CaptureStdout();
    jobs.start_first();
    jobs.bench.api.start_transfer(jobs.bench.audio.string());
    jobs.finish_first();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(jobs.bench.api.return_data(), "text of task-2");
    EXPECT_EQ(jobs.bench.page.statements(),
              (Statements{loading, loading, success_end, start_error}));
}

TEST(TransferCommand, StopAndNewCredentialsDuringAJobLeaveTheJobAlone) {
    OverlappingJobs jobs;
    testing::internal::CaptureStdout();
    jobs.start_first();
    EXPECT_EQ(jobs.bench.api.return_data(), "");
    jobs.bench.api.stop_search();
    jobs.bench.api.apiconfiguration("app-two", "secret-two");
    jobs.finish_first();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(jobs.bench.page.statements(),
              (Statements{loading, "app.loading=false;", success_end}));
    EXPECT_EQ(field(jobs.service.requests_to("/getResult").at(0), "app_id"), "app-one");
    EXPECT_EQ(load_credentials(jobs.bench.dir / "result.txt").appid, "app-two");
}
