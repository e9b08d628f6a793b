/*
 * Exercises the bridge's transfer command end to end against a FakeLfasr service over HTTP. Each
 * test builds a TransferBench, scripts the service's reply for each endpoint and runs
 * start_transfer. It then compares the JavaScript statements the RecordingPage received and the
 * text that return_data gives. OverlappingJobs uses promises to hold one job inside its first
 * progress poll while a second runs on the test thread, which fixes the order in which they
 * finish. The JobView tests read transfer_status and transfer_result as JSON, and SavedJob drives
 * save_result through a MessageRouter whose worker threads are joined before the statements are
 * read.
 */
#include "credential_file.h"
#include "fake_lfasr.h"
#include "message_router.h"
#include "shell_test_support.h"

#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

using Statements = std::vector<std::string>;

namespace {

// Statements the page receives. A run that gets past the credential and path checks opens with
// loading and ends with failed_end, success_end or start_error. job_failed_text is the result text
// a failed job leaves behind: 12 characters, which the JobView table checks as its chars count.
const std::string loading = "app.loading=true;";
const std::string failed_end = "app.setData();app.loading=false;app.transferError();";
const std::string success_end = "app.setData();app.loading=false;app.openSuccess();";
const std::string start_error = "app.starterror()";
const std::string job_failed_text = "音频解析错误，请重新上传";

// A bridge with saved credentials, an audio file and a client pointed at `root`.
struct TransferBench {
    // Keeps only the root; every other member is set up by its initializer, in declaration order.
    explicit TransferBench(const std::string& root) : api_root(root) {}

    // Declared first because audio, the credentials file and the bridge's result path all live
    // inside it.
    TempFolder dir;
    std::filesystem::path audio = dir / "录音.wav";
    std::string api_root;
    // Before the bridge, which loads the credentials as it is built.
    bool prepared = prepare_files();
    RecordingPage page;
    // What the save dialog answers, and where and with which name it opened.
    std::optional<std::string> save_answer;
    std::vector<std::pair<std::string, std::string>> save_dialogs;
    // The client factory and the save dialog callback both capture this, so they read api_root,
    // save_answer and save_dialogs at the moment they are called, not when the bridge is built.
    API api{dir / "result.txt", page.runner(), no_dialog,
            [this](std::string appid, std::string secret, std::string path) {
                // Called for each job with that job's credentials and path. The last argument
                // ignores the seconds it is given, so any wait the client asks for returns at
                // once.
                return RequestApi(std::move(appid), std::move(secret), std::move(path), api_root,
                                  [](std::chrono::seconds) {});
            },
            [this](const std::string& folder, const std::string& name) {
                // Records each opening so tests can check the folder and the suggested name. An
                // empty save_answer is the "no file chosen" case.
                save_dialogs.emplace_back(folder, name);
                return save_answer;
            }};

    // Writes the saved credentials and a 1000-byte audio file. It returns true only so it can
    // initialize prepared, which makes it run before api is built.
    bool prepare_files() {
        save_credentials(dir / "result.txt", {"app-one", "secret-one"});
        write_file(audio, std::string(1000, 'x'));
        return true;
    }

    // Runs one transfer and gives what it wrote to standard output.
    std::string transfer() {
        // Capture begins before the run so every log line it writes can be searched, for the
        // failure marker and for the secret.
        testing::internal::CaptureStdout();
        api.start_transfer(audio.string());
        return testing::internal::GetCapturedStdout();
    }
};

// Returns the first form field with that name. An absent field and an empty one both give an empty
// string.
std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return {};
}

// A port on which nothing listens.
std::string unreachable_root() {
    // The fake service is built only to learn a port. The inner block destroys it before the URL
    // is made, so the URL names a port that has just been given up.
    int port = 0;
    {
        FakeLfasr gone;
        port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/api";
}

} // namespace

// Credentials are checked before the path: empty credentials with an empty path still give
// start_error, while good credentials with an empty path give openError. None of the cases emits
// loading.
TEST(TransferCommand, RefusesBeforeAnyCallWhenCredentialsOrPathAreMissing) {
    struct Case {
        Credentials saved;
        std::string path;
        std::string statement;
    };
    // Any missing half of the credentials is enough to refuse.
    const std::vector<Case> cases{
        {{"", ""}, "/a.wav", start_error},          {{"id", ""}, "/a.wav", start_error},
        {{"", "secret"}, "/a.wav", start_error},    {{"", ""}, "", start_error},
        {{"id", "secret"}, "", "app.openError();"},
    };
    FakeLfasr service;
    for (const Case& c : cases) {
        TransferBench bench(service.api_root());
        save_credentials(bench.dir / "result.txt", c.saved);
        // A second bridge is needed because bench.api already loaded the good credentials when it
        // was built. This one reads the file just overwritten above.
        API api(bench.dir / "result.txt", bench.page.runner(), no_dialog);
        api.start_transfer(c.path);
        EXPECT_EQ(bench.page.statements(), Statements{c.statement}) << c.path;
        EXPECT_EQ(api.return_data(), "");
    }
    // Checked once after all cases: no refusal may reach the service.
    EXPECT_TRUE(service.requests().empty());
}

// Only the last two statements are checked, so whatever the first call to a file that does not
// exist emits does not matter here.
TEST(TransferCommand, AnEmptyPathIsRecordedAsTheTarget) {
    FakeLfasr service;
    TransferBench bench(service.api_root());
    bench.api.start_transfer("/first.wav");
    bench.api.start_transfer("");
    // stop_search's output is captured and dropped. Its statement must land after the openError
    // from the empty path.
    testing::internal::CaptureStdout();
    bench.api.stop_search();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bench.page.statements().back(), "app.loading=false;");
    EXPECT_EQ(bench.page.statements().at(bench.page.statements().size() - 2), "app.openError();");
}

// A refused prepare or a failed task ends with failed_end, job_failed_text and the failure marker
// in the log. A refused upload or progress call, a non-JSON reply or a broken connection ends with
// start_error and leaves no text. A refused result still ends as a success, with a fixed text in
// place of the transcript.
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
             // The whole job is scripted first and then one endpoint is given a different reply;
             // that replaced reply is the step under test.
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
             // This progress reply makes the job end as failed rather than with start_error.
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
             // The service closes the connection without answering the last call of the job.
             ScriptedReply hang_up;
             hang_up.hang_up = true;
             s.script("/getResult", {hang_up});
         },
         {loading, start_error},
         "",
         false},
    };
    for (const Case& c : cases) {
        // A fresh service and bench for each case. The script is set before the bench, which only
        // reads the root.
        FakeLfasr service;
        c.script(service);
        TransferBench bench(service.api_root());
        const std::string log = bench.transfer();
        EXPECT_EQ(bench.page.statements(), c.statements) << c.name;
        EXPECT_EQ(bench.api.return_data(), c.result) << c.name;
        // The marker appears only in the two cases that end with failed_end.
        EXPECT_EQ(log.find("cuowu\n") != std::string::npos, c.logs_failure) << c.name << log;
        // No outcome may write the secret to the log.
        EXPECT_EQ(log.find("secret-one"), std::string::npos) << c.name;
    }
}

TEST(TransferCommand, FailsWhenTheServiceCannotBeReached) {
    TransferBench bench(unreachable_root());
    // The failure comes after loading, unlike the empty-path refusal.
    bench.transfer();
    EXPECT_EQ(bench.page.statements(), (Statements{loading, start_error}));
}

TEST(TransferCommand, FailsWhenTheAudioFileIsMissing) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"x"});
    TransferBench bench(service.api_root());
    // Removed after the bench wrote it, so the credentials still load but the file read fails once
    // the run has begun.
    std::filesystem::remove(bench.audio);
    bench.transfer();
    EXPECT_EQ(bench.page.statements(), (Statements{loading, start_error}));
}

TEST(TransferCommand, FailsWhenTheAudioFileGoesWhileThePollRuns) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"x"});
    TransferBench bench(service.api_root());
    // The file disappears during the first poll. The missing /getResult request shows that the job
    // reads the file again before it asks for the result.
    service.on("/getProgress", [&](const RecordedRequest&) {
        std::filesystem::remove(bench.audio);
        return progress_reply(4);
    });
    bench.transfer();
    EXPECT_EQ(bench.page.statements(), (Statements{loading, start_error}));
    EXPECT_TRUE(service.requests_to("/getResult").empty());
}

// A later run that fails with start_error must not clear the text of an earlier success.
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
    // Whole-job scripting supplies the remaining endpoints. The three handlers below then take
    // over prepare, progress and result. prepare numbers tasks in call order, so the first job
    // started is always task-1.
    OverlappingJobs() {
        service.script_whole_job("unused", 0, {});
        service.on("/prepare", [this](const RecordedRequest&) {
            return ok_reply("task-" + std::to_string(++prepared));
        });
        service.on("/getProgress", [this](const RecordedRequest& request) {
            if (field(request, "task_id") == "task-1") {
                // Wakes start_first. A std::promise can be set only once, and task-1 reaches this
                // line only in its first poll.
                first_polling.set_value();
                release_first.wait();
            }
            // The same reply for both jobs, and for task-1 once released, lets each go on to
            // /getResult.
            return progress_reply(9);
        });
        service.on("/getResult", [this](const RecordedRequest& request) {
            const std::string task = field(request, "task_id");
            // With first_breaks set, only task-1's result call fails; task-2 still gets its text.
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
        // The first job runs on its own thread because it will block inside the service's handler.
        first = std::thread([this] { bench.api.start_transfer(bench.audio.string()); });
        first_polling.get_future().wait();
    }
    void finish_first() {
        // Releasing the poll lets the first job finish; join waits for its statements and text to
        // be final before anything is checked.
        releaser.set_value();
        first.join();
    }
    // The second job runs whole while the first waits; then the first ends.
    void run_both() {
        // Capture starts before either job so both jobs' logs are caught.
        testing::internal::CaptureStdout();
        start_first();
        bench.api.start_transfer(bench.audio.string());
        finish_first();
        testing::internal::GetCapturedStdout();
    }

    // service comes before bench, which needs its root. releaser comes before release_first, which
    // is built from it. The handlers are registered in the constructor body, after all members
    // exist.
    FakeLfasr service;
    int prepared = 0;
    bool first_breaks = false;
    std::promise<void> first_polling;
    std::promise<void> releaser;
    std::shared_future<void> release_first = releaser.get_future().share();
    TransferBench bench{service.api_root()};
    // Must be joined by finish_first before destruction, since a joinable std::thread terminates
    // the program when destroyed.
    std::thread first;
};

} // namespace

TEST(TransferCommand, TheLastOfTwoOverlappingJobsToFinishSetsTheText) {
    OverlappingJobs jobs;
    testing::internal::CaptureStdout();
    jobs.start_first();
    // Runs whole on the test thread while task-1 is still held in its poll.
    jobs.bench.api.start_transfer(jobs.bench.audio.string());
    // Checked before the release: the second job finished first, so its text is current for now.
    EXPECT_EQ(jobs.bench.api.return_data(), "text of task-2");
    jobs.finish_first();
    testing::internal::GetCapturedStdout();
    // task-1 finished last, so its text replaces task-2's.
    EXPECT_EQ(jobs.bench.api.return_data(), "text of task-1");
    EXPECT_EQ(jobs.bench.page.statements(),
              (Statements{loading, loading, success_end, success_end}));
}

TEST(TransferCommand, AnOverlappingJobThatBreaksLeavesTheOtherJobsText) {
    OverlappingJobs jobs;
    jobs.first_breaks = true;
    jobs.run_both();
    // A broken job ends with start_error and leaves task-2's text in place.
    EXPECT_EQ(jobs.bench.api.return_data(), "text of task-2");
    EXPECT_EQ(jobs.bench.page.statements(),
              (Statements{loading, loading, success_end, start_error}));
}

TEST(TransferCommand, StopAndNewCredentialsDuringAJobLeaveTheJobAlone) {
    OverlappingJobs jobs;
    testing::internal::CaptureStdout();
    jobs.start_first();
    EXPECT_EQ(jobs.bench.api.return_data(), "");
    // stop_search emits loading=false but does not end the held job, which still reaches
    // success_end.
    jobs.bench.api.stop_search();
    jobs.bench.api.apiconfiguration("app-two", "secret-two");
    jobs.finish_first();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(jobs.bench.page.statements(),
              (Statements{loading, "app.loading=false;", success_end}));
    // The held job fetches its result with the credentials it started with, while the file already
    // holds the new ones.
    EXPECT_EQ(field(jobs.service.requests_to("/getResult").at(0), "app_id"), "app-one");
    EXPECT_EQ(load_credentials(jobs.bench.dir / "result.txt").appid, "app-two");
}

namespace {

nlohmann::json status_of(API& api) {
    return nlohmann::json::parse(api.transfer_status());
}

// Returns the listed job with that numeric id, or JSON null when none matches.
nlohmann::json job_in(const nlohmann::json& status, long long id) {
    for (const nlohmann::json& job : status["jobs"])
        if (job["id"] == id)
            return job;
    return nullptr;
}

// result_text takes the text out of the JSON that transfer_result gives for that id.
std::string text_of(API& api, const std::string& id) {
    return result_text(api.transfer_result(id));
}

} // namespace

TEST(JobView, OverlappingJobsKeepTheirOwnResultsAndTheLastToFinishIsCurrent) {
    OverlappingJobs jobs;
    testing::internal::CaptureStdout();
    jobs.start_first();
    jobs.bench.api.start_transfer(jobs.bench.audio.string());
    const auto while_first_runs = status_of(jobs.bench.api);
    jobs.finish_first();
    testing::internal::GetCapturedStdout();
    const auto after = status_of(jobs.bench.api);

    // While held, job 1 has no outcome yet and stays in processing.
    EXPECT_EQ(job_in(while_first_runs, 1)["outcome"], nullptr);
    EXPECT_EQ(job_in(while_first_runs, 1)["stage"], "processing");
    EXPECT_EQ(job_in(while_first_runs, 2)["current"], true);
    EXPECT_EQ(job_in(while_first_runs, 1)["current"], false);
    // Jobs are listed newest first, so after both runs job 2 heads the list.
    EXPECT_EQ(after["jobs"][0]["id"], 2); // newest first
    EXPECT_EQ(job_in(after, 1)["current"], true);
    EXPECT_EQ(job_in(after, 2)["current"], false);
    EXPECT_EQ(text_of(jobs.bench.api, "1"), "text of task-1");
    EXPECT_EQ(text_of(jobs.bench.api, "2"), "text of task-2");
    // chars counts characters, not bytes: 14 here for this ASCII text, and 6 for the six Chinese
    // characters in the stage test below.
    EXPECT_EQ(job_in(after, 1)["chars"], std::string("text of task-1").size());
    EXPECT_EQ(jobs.bench.api.return_data(), "text of task-1");
}

TEST(JobView, AJobThatBreaksNeverBecomesCurrent) {
    OverlappingJobs jobs;
    jobs.first_breaks = true;
    jobs.run_both();
    const auto status = status_of(jobs.bench.api);
    EXPECT_EQ(job_in(status, 1)["outcome"], "failed");
    // A broken connection on the result call is recorded as service_unreachable, and the job gets
    // no text.
    EXPECT_EQ(job_in(status, 1)["cause"], "service_unreachable");
    EXPECT_EQ(job_in(status, 1)["current"], false);
    EXPECT_EQ(job_in(status, 2)["current"], true);
    EXPECT_EQ(text_of(jobs.bench.api, "1"), "");
}

// Each service handler reads transfer_status while the job waits on that call, and the page hook
// reads it while a statement is being sent. The bridge must therefore not hold its lock across
// either of these, or the run would deadlock.
TEST(JobView, StatusFollowsEveryStageWhileTheLockIsFreeForCallsAndStatements) {
    FakeLfasr service;
    service.script_whole_job("task-1", 1, {"你好，", "世界。"});
    // The handlers reach the bench through this holder. It is filled before start_transfer, so
    // before any handler runs.
    std::unique_ptr<TransferBench> bench_holder;
    // By endpoint, the status as it stood while the call was served.
    std::map<std::string, std::vector<nlohmann::json>> seen;
    auto job_now = [&](const std::string& endpoint) {
        const auto status = status_of(bench_holder->api);
        auto job = status["jobs"][0];
        job["now"] = status["now"];
        seen[endpoint].push_back(job);
    };
    auto watch = [&](const std::string& endpoint, ScriptedReply reply) {
        // endpoint and reply are copied because the handler outlives this call. job_now is taken
        // by reference and lives for the whole test.
        service.on(endpoint, [&, endpoint, reply](const RecordedRequest&) {
            job_now(endpoint);
            return reply;
        });
    };
    watch("/prepare", ok_reply("task-1"));
    watch("/upload", ok_reply(""));
    watch("/merge", ok_reply(""));
    // A shared counter survives every copy of the handler, so the first poll and the second get
    // different replies.
    auto polls = std::make_shared<int>(0);
    service.on("/getProgress", [&, polls](const RecordedRequest&) {
        job_now("/getProgress");
        return progress_reply(++*polls < 2 ? 4 : 9);
    });
    watch("/getResult", result_reply({"你好，", "世界。"}));
    bench_holder = std::make_unique<TransferBench>(service.api_root());
    TransferBench& bench = *bench_holder;
    // file_piece_sice + 10 bytes makes two slices, one full and one of 10 bytes. During the second
    // upload, 1 of 2 slices and file_piece_sice bytes have been sent; during merge, all
    // file_piece_sice + 10.
    write_file(bench.audio, std::string(file_piece_sice + 10, 'a'));
    // A page that asks the bridge again whenever it is told something, as a real page does.
    std::vector<std::string> stages_told;
    // Runs on every statement. A run sends only loading and success_end here, which is why
    // stages_told holds exactly preparing and ended.
    bench.page.hook = [&](const std::string&) {
        stages_told.push_back(status_of(bench.api)["jobs"][0]["stage"]);
    };
    testing::internal::CaptureStdout();
    bench.api.start_transfer(bench.audio.string());
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(seen["/prepare"].at(0)["stage"], "preparing");
    EXPECT_EQ(seen["/prepare"].at(0)["ended"], nullptr);
    EXPECT_EQ(seen["/prepare"].at(0)["outcome"], nullptr);
    EXPECT_EQ(seen["/prepare"].at(0)["bytes"], file_piece_sice + 10);
    EXPECT_EQ(seen["/prepare"].at(0)["file"], "录音.wav");
    EXPECT_EQ(seen["/upload"].at(1)["stage"], "uploading");
    EXPECT_EQ(seen["/upload"].at(1)["slices_sent"], 1);
    EXPECT_EQ(seen["/upload"].at(1)["slices_total"], 2);
    EXPECT_EQ(seen["/upload"].at(1)["bytes_sent"], file_piece_sice);
    EXPECT_EQ(seen["/merge"].at(0)["stage"], "merging");
    EXPECT_EQ(seen["/merge"].at(0)["bytes_sent"], file_piece_sice + 10);
    const auto& first_poll = seen["/getProgress"].at(0);
    EXPECT_EQ(first_poll["stage"], "processing");
    // polls counts finished polls, so it is 0 during the first one and the service's reply is not
    // known yet.
    EXPECT_EQ(first_poll["polls"], 0);
    EXPECT_EQ(first_poll["service"], nullptr);
    const auto& second_poll = seen["/getProgress"].at(1);
    EXPECT_EQ(second_poll["polls"], 1);
    EXPECT_EQ(second_poll["service"], (nlohmann::json{{"status", 4}, {"desc", "working"}}));
    // After one reply the job records when it will poll next. That time lies more than 5000 and at
    // most 10000 past now.
    const long long due_in =
        second_poll["next_poll"].get<long long>() - second_poll["now"].get<long long>();
    EXPECT_GT(due_in, 5000);
    EXPECT_LE(due_in, 10000);
    EXPECT_EQ(seen["/getResult"].at(0)["stage"], "fetching");
    // The next poll time is cleared once the job is fetching its result.
    EXPECT_EQ(seen["/getResult"].at(0)["next_poll"], nullptr);

    const auto done = status_of(bench.api)["jobs"][0];
    EXPECT_EQ(done["stage"], "ended");
    EXPECT_EQ(done["outcome"], "completed");
    EXPECT_EQ(done["cause"], nullptr);
    // The six characters of 你好，世界。 count as 6 chars.
    EXPECT_EQ(done["chars"], 6);
    EXPECT_EQ(done["current"], true);
    EXPECT_GE(done["ended"].get<long long>(), done["started"].get<long long>());
    EXPECT_EQ(stages_told, (std::vector<std::string>{"preparing", "ended"}));
    // The sentences make up the text, so it travels once and they are slices of it.
    EXPECT_EQ(nlohmann::json::parse(bench.api.transfer_result("1")),
              nlohmann::json::parse(R"({"text":"你好，世界。","sentences":
                  {"bg":[0,1000],"ed":[1000,2000],"length":[3,3]}})"));
}

TEST(JobView, OnlyTheNewestResultsStayInMemory) {
    FakeLfasr service;
    service.script_whole_job("t1", 0, {"words"});
    TransferBench bench(service.api_root());
    // Job ids count from 1. With kept_results at N, N + 2 runs leave ids 3 to N + 2 in the listing
    // and drop ids 1 and 2.
    const std::size_t runs = JobRegistry::kept_results + 2;
    for (std::size_t run = 0; run < runs; ++run)
        bench.transfer();
    for (const char* gone : {"1", "2"}) {
        const auto listed = status_of(bench.api)["jobs"];
        EXPECT_TRUE(std::none_of(listed.begin(), listed.end(),
                                 [&](const auto& job) { return job["id"] == std::stoll(gone); }));
        // Let go of in memory, still there in the library.
        EXPECT_EQ(text_of(bench.api, gone), "words") << gone;
    }
    EXPECT_EQ(text_of(bench.api, "3"), "words");
    EXPECT_EQ(text_of(bench.api, std::to_string(runs)), "words");
    EXPECT_EQ(bench.api.return_data(), "words");
}

TEST(JobView, EachEndOfAJobHasItsOutcomeCauseAndText) {
    struct Case {
        std::string name;
        std::function<void(FakeLfasr&, TransferBench&)> script;
        std::string outcome;
        nlohmann::json cause;
        bool current;
        std::size_t chars;
    };
    // Only a completed job, a failed prepare, a failed task and a refused result become current.
    // Their chars are 1 for "x", 12 for job_failed_text and 8 for the refused-result text; every
    // other end has no text and 0 chars.
    const std::vector<Case> cases{
        {"completed", [](FakeLfasr&, TransferBench&) {}, "completed", nullptr, true, 1},
        {"no credentials", [](FakeLfasr&, TransferBench& b) { b.api.apiconfiguration("", ""); },
         "failed", "missing_credentials", false, 0},
        {"no such file", [](FakeLfasr&, TransferBench& b) { std::filesystem::remove(b.audio); },
         "failed", "missing_file", false, 0},
        {"prepare refused",
         [](FakeLfasr& s, TransferBench&) { s.script("/prepare", {refused_reply()}); }, "failed",
         "prepare_refused", true, 12},
        {"slice refused",
         [](FakeLfasr& s, TransferBench&) { s.script("/upload", {refused_reply()}); }, "failed",
         "slice_refused", false, 0},
        {"progress refused",
         [](FakeLfasr& s, TransferBench&) { s.script("/getProgress", {refused_reply()}); },
         "failed", "progress_refused", false, 0},
        {"task failed",
         [](FakeLfasr& s, TransferBench&) {
             s.script("/getProgress", {progress_reply(4, 26601, "bad audio")});
         },
         "failed", "task_failed", true, 12},
        {"result refused",
         [](FakeLfasr& s, TransferBench&) { s.script("/getResult", {refused_reply()}); },
         "completed", "result_refused", true, 8},
        {"reply not json",
         [](FakeLfasr& s, TransferBench&) { s.script("/prepare", {{"<html>busy</html>"}}); },
         "failed", "reply_malformed", false, 0},
        {"file gone while polling",
         [](FakeLfasr& s, TransferBench& b) {
             s.on("/getProgress", [&b](const RecordedRequest&) {
                 std::filesystem::remove(b.audio);
                 return progress_reply(4);
             });
         },
         "failed", "file_unreadable", false, 0},
    };
    for (const Case& c : cases) {
        FakeLfasr service;
        service.script_whole_job("task-1", 0, {"x"});
        TransferBench bench(service.api_root());
        testing::internal::CaptureStdout();
        // Any output from the setup, such as the credential change, is captured and dropped.
        c.script(service, bench);
        testing::internal::GetCapturedStdout();
        bench.transfer();
        const auto job = status_of(bench.api)["jobs"][0];
        EXPECT_EQ(job["stage"], "ended") << c.name;
        EXPECT_EQ(job["outcome"], c.outcome) << c.name;
        EXPECT_EQ(job["cause"], c.cause) << c.name;
        EXPECT_EQ(job["current"], c.current) << c.name;
        EXPECT_EQ(job["chars"], c.chars) << c.name;
        // A job's stored text matches the current text only when the job became current.
        EXPECT_EQ(text_of(bench.api, "1"), c.current ? bench.api.return_data() : "") << c.name;
    }
    // Needs its own bench aimed at a dead port rather than a scripted service.
    TransferBench unreachable(unreachable_root());
    unreachable.transfer();
    EXPECT_EQ(status_of(unreachable.api)["jobs"][0]["cause"], "service_unreachable");
}

namespace {

// A bridge whose one job has completed with two timed sentences.
struct SavedJob {
    SavedJob() {
        service.script_whole_job("task-1", 0, {"你好，", "世界。"});
        // Runs the one job at construction, so it has id 1 and saves can be tried at once.
        bench.transfer();
    }
    // Uses a fresh page and router so only the save's own statements are returned. The router
    // hands the work to a worker thread, so the workers are joined before the statements are read.
    std::vector<std::string> save(const std::string& id, const std::string& format) {
        RecordingPage page;
        JoinedThreads workers;
        const MessageRouter router(
            bench.api, page.runner(),
            [&workers](std::function<void()> task) { workers.spawn(std::move(task)); });
        // Message id 3 is the id that resolved_with and rejected_with expect in their statements.
        router.route(R"({"id":3,"name":"save_result","args":[")" + id + R"(",")" + format +
                     R"("]})");
        workers.join();
        return page.statements();
    }

    // service comes before bench, which takes its root.
    FakeLfasr service;
    TransferBench bench{service.api_root()};
};

std::string resolved_with(const std::string& path) {
    return resolve_statement(3, &path);
}

std::string rejected_with(const std::string& text) {
    return reject_statement(3, text);
}

} // namespace

TEST(JobView, SavesAResultInEachFormatBesideTheAudioFile) {
    const std::vector<std::pair<std::string, std::string>> formats{
        {"txt", "你好，\n世界。\n"},
        {"srt", "1\n00:00:00,000 --> 00:00:01,000\n你好，\n\n"
                "2\n00:00:01,000 --> 00:00:02,000\n世界。\n\n"},
        {"vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n你好，\n\n"
                "00:00:01.000 --> 00:00:02.000\n世界。\n\n"},
    };
    for (const auto& [format, bytes] : formats) {
        SavedJob job;
        const auto target = job.bench.dir / ("saved." + format);
        job.bench.save_answer = target.string();
        EXPECT_EQ(job.save("1", format), Statements{resolved_with(target.string())}) << format;
        EXPECT_EQ(read_file(target), bytes) << format;
        ASSERT_EQ(job.bench.save_dialogs.size(), 1u);
        EXPECT_EQ(job.bench.save_dialogs[0].first, job.bench.dir.path().string());
        EXPECT_EQ(job.bench.save_dialogs[0].second, "录音." + format);
    }
    SavedJob job;
    const auto target = job.bench.dir / "saved.json";
    job.bench.save_answer = target.string();
    EXPECT_EQ(job.save("1", "json"), Statements{resolved_with(target.string())});
    // JSON keeps the audio's file name, the full text and both sentences.
    const nlohmann::json saved = nlohmann::json::parse(read_file(target));
    EXPECT_EQ(saved["file"], "录音.wav");
    EXPECT_EQ(saved["text"], "你好，世界。");
    EXPECT_EQ(saved["sentences"].size(), 2u);
}

// Sets the umask for one test and puts the old one back.
class Umask {
  public:
    // ::umask returns the previous mask, which the destructor puts back. Copies are deleted so the
    // mask is restored only once.
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(before_); }

  private:
    mode_t before_;
};

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    // Keeps only the permission bits. A failed stat gives 0, which no case expects.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(JobView, ASavedFileFollowsTheUmaskAndAReplacedOneKeepsItsMode) {
    struct Case {
        mode_t umask;
        std::optional<unsigned> existing; // the mode of a file already there
        unsigned mode;
    };
    // A new file gets 0666 with the umask bits cleared: 077 gives 0600 and 022 gives 0644. A file
    // already there keeps its own mode, whatever the umask.
    const Case cases[] = {
        {077, std::nullopt, 0600},
        {022, std::nullopt, 0644},
        {022, 0600, 0600},
        {077, 0640, 0640},
    };
    for (const Case& c : cases) {
        // Declared before the job so the mask covers every file the save writes, and restored at
        // the end of each case.
        const Umask mask(c.umask);
        SavedJob job;
        const auto target = job.bench.dir / "saved.txt";
        if (c.existing) {
            write_file(target, "old");
            std::filesystem::permissions(target, std::filesystem::perms(*c.existing));
        }
        job.bench.save_answer = target.string();
        EXPECT_EQ(job.save("1", "txt"), Statements{resolved_with(target.string())});
        EXPECT_EQ(read_file(target), "你好，\n世界。\n");
        EXPECT_EQ(mode_of(target), c.mode) << std::oct << c.umask;
    }
}

TEST(JobView, SaveFailsWithoutAPathSentencesOrAWritableFile) {
    SavedJob job;
    job.bench.save_answer.reset();
    // The dialog answered with no file, so nothing is written.
    EXPECT_EQ(job.save("1", "txt"), Statements{rejected_with("未选择文件")});
    // An unknown format and an unknown job id are refused before any dialog opens.
    EXPECT_EQ(job.save("1", "doc"), Statements{rejected_with("无效的调用")});
    EXPECT_EQ(job.save("2", "txt"), Statements{rejected_with("无效的调用")});
    const auto blocked = job.bench.dir / "blocked.txt";
    // A directory that is not empty sits where the file should go, so the write fails after the
    // dialog.
    std::filesystem::create_directories(blocked / "in-the-way");
    job.bench.save_answer = blocked.string();
    EXPECT_EQ(job.save("1", "txt"), Statements{rejected_with("保存失败")});
    // One dialog for the unanswered call and one for the blocked path.
    EXPECT_EQ(job.bench.save_dialogs.size(), 2u); // only the calls that had something to save

    SavedJob plain;
    // The second job's result has no sentences, so it has text but no timings.
    plain.service.script("/getResult", {ok_reply(R"({"not":"sentences"})")});
    plain.bench.transfer();
    const auto target = plain.bench.dir / "plain.txt";
    plain.bench.save_answer = target.string();
    for (const char* format : {"srt", "vtt"})
        EXPECT_EQ(plain.save("2", format), Statements{rejected_with("无效的调用")}) << format;
    EXPECT_EQ(plain.save("2", "txt"), Statements{resolved_with(target.string())});
    // Saved as txt, a job without sentences gives an empty file.
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(nlohmann::json::parse(plain.bench.api.transfer_result("2"))["sentences"]["bg"],
              nlohmann::json::array());
}

TEST(JobView, WhileTheServiceIsNotAnsweringTheJobSaysWhenItTriesAgain) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"回来了"});
    std::vector<nlohmann::json> seen;
    TransferBench* watched = nullptr;
    auto polls = std::make_shared<int>(0);
    // The first poll gets an ordinary reply, polls 2 and 3 get bad gateway, and poll 4 ends the
    // task. Each entry of seen is the status as poll n + 1 was being served.
    service.on("/getProgress", [&, polls](const RecordedRequest&) {
        const auto status = status_of(watched->api);
        seen.push_back(status["jobs"][0]);
        seen.back()["now"] = status["now"];
        const int poll = ++*polls;
        return poll == 1 ? progress_reply(4) : poll <= 3 ? bad_gateway_reply() : progress_reply(9);
    });
    TransferBench bench(service.api_root());
    // Set before the run, so the handler never reads a null pointer.
    watched = &bench;
    testing::internal::CaptureStdout();
    bench.api.start_transfer(bench.audio.string());
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(seen.size(), 4U);
    EXPECT_FALSE(seen[0].contains("away_until"));
    EXPECT_FALSE(seen[1].contains("away_until"));
    // After each bad gateway the job shows when it will try again, more than 5000 and at most
    // 10000 past now.
    for (const std::size_t after_blip : {std::size_t{2}, std::size_t{3}}) {
        ASSERT_TRUE(seen[after_blip].contains("away_until")) << after_blip;
        const long long due_in = seen[after_blip]["away_until"].get<long long>() -
                                 seen[after_blip]["now"].get<long long>();
        EXPECT_GT(due_in, 5000);
        EXPECT_LE(due_in, 10000);
    }
    const auto done = status_of(bench.api)["jobs"][0];
    EXPECT_EQ(done["outcome"], "completed");
    // Bad gateway replies are retried rather than failing the job, and the retry mark is cleared
    // once it completes.
    EXPECT_FALSE(done.contains("away_until"));
    EXPECT_EQ(bench.api.return_data(), "回来了");
}
