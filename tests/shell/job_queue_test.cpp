#include "credential_file.h"
#include "fake_lfasr.h"
#include "job_library.h"
#include "shell_test_support.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;

const std::vector<std::string> three_files{"a.wav", "b.wav", "c.wav"};

// A bridge with saved credentials and three audio files, its client pointed at `root`.
struct QueueBench {
    explicit QueueBench(std::string root) : api_root(std::move(root)) {}

    TempFolder dir;
    std::string api_root;
    bool prepared = prepare_files();
    RecordingPage page;
    std::optional<std::vector<std::string>> chosen;
    API api{dir / "result.txt",
            page.runner(),
            no_dialog,
            [this](std::string appid, std::string secret, std::string path) {
                return RequestApi(std::move(appid), std::move(secret), std::move(path), api_root,
                                  [](std::chrono::seconds) {});
            },
            {},
            [this] { return chosen; }};

    bool prepare_files() {
        save_credentials(dir / "result.txt", {"app-one", "secret-one"});
        for (const std::string& name : three_files)
            write_file(dir / name, std::string(1000, name[0]));
        return true;
    }

    std::string paths_json() const {
        json paths = json::array();
        for (const std::string& name : three_files)
            paths.push_back((dir / name).string());
        return paths.dump();
    }
};

std::string endpoint_of(const RecordedRequest& request) {
    return request.path.substr(request.path.rfind('/'));
}

std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return {};
}

// Each task's result names the file it was prepared for; every call is recorded.
void serve_by_file(FakeLfasr& service, const std::function<bool(const RecordedRequest&)>& hang_up) {
    auto reply = [&service, hang_up](const RecordedRequest& request) -> ScriptedReply {
        if (hang_up(request)) {
            ScriptedReply gone;
            gone.hang_up = true;
            return gone;
        }
        const std::string endpoint = endpoint_of(request);
        if (endpoint == "/prepare")
            return ok_reply("task-" + field(request, "file_name"));
        if (endpoint == "/getProgress")
            return progress_reply(9);
        if (endpoint == "/getResult")
            return result_reply({"text of " + field(request, "task_id")});
        return ok_reply("");
    };
    for (const char* endpoint : {"/prepare", "/upload", "/merge", "/getProgress", "/getResult"})
        service.on(endpoint, reply);
}

// The calls in order, each as ENDPOINT or ENDPOINT:TASK where the call names one.
std::vector<std::string> calls(const std::vector<RecordedRequest>& requests, std::size_t from = 0) {
    std::vector<std::string> named;
    for (std::size_t i = from; i < requests.size(); ++i) {
        const RecordedRequest& request = requests[i];
        const std::string endpoint = endpoint_of(request);
        if (endpoint == "/prepare")
            named.push_back(endpoint + ":" + field(request, "file_name"));
        else if (endpoint == "/upload")
            named.push_back(endpoint);
        else
            named.push_back(endpoint + ":" + field(request, "task_id"));
    }
    return named;
}

std::vector<std::string> whole_job(const std::string& file) {
    return {"/prepare:" + file, "/upload", "/merge:task-" + file, "/getProgress:task-" + file,
            "/getResult:task-" + file};
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const std::vector<std::string>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

TEST(Queue, RunsQueuedFilesOneAfterAnotherOldestFirstWithoutAStatement) {
    FakeLfasr service;
    serve_by_file(service, [](const RecordedRequest&) { return false; });
    QueueBench bench(service.api_root());
    {
        JoinedThreads threads;
        bench.api.pick_up_interrupted(
            [&threads](std::function<void()> task) { threads.spawn(std::move(task)); });
        const json ids = json::parse(bench.api.enqueue(bench.paths_json()));
        ASSERT_EQ(ids.size(), 3u);
        EXPECT_LT(ids[0], ids[1]);
        EXPECT_LT(ids[1], ids[2]);
    }
    EXPECT_EQ(calls(service.requests()),
              joined({whole_job("a.wav"), whole_job("b.wav"), whole_job("c.wav")}));
    EXPECT_TRUE(bench.page.statements().empty());
    const json status = json::parse(bench.api.transfer_status());
    ASSERT_EQ(status["jobs"].size(), 3u);
    for (const json& job : status["jobs"]) {
        EXPECT_EQ(job["outcome"], "completed");
        EXPECT_EQ(job["queued"], true);
        EXPECT_EQ(job["resumed"], false);
    }
    EXPECT_EQ(status["jobs"][0]["file"], "c.wav");
    EXPECT_EQ(bench.api.return_data(), "text of task-c.wav");
    EXPECT_EQ(json::parse(bench.api.queue_list("0", "50"))["total"], 0);
    EXPECT_EQ(json::parse(bench.api.library_list("", "0", "10"))["total"], 3);
}

TEST(Queue, ListsWaitingJobsOldestFirstOutsideTheHistoryAndTakesOneOutOnDelete) {
    FakeLfasr service;
    QueueBench bench(service.api_root());
    // Not served yet: the jobs only wait.
    const json ids = json::parse(bench.api.enqueue(bench.paths_json()));
    const json waiting = json::parse(bench.api.queue_list("", ""));
    EXPECT_EQ(waiting["total"], 3);
    ASSERT_EQ(waiting["jobs"].size(), 3u);
    EXPECT_EQ(waiting["jobs"][0]["file"], "a.wav");
    EXPECT_EQ(waiting["jobs"][0]["stage"], "queued");
    EXPECT_EQ(waiting["jobs"][0]["bytes"], 1000);
    EXPECT_EQ(json::parse(bench.api.queue_list("1", "1"))["jobs"][0]["file"], "b.wav");
    EXPECT_EQ(json::parse(bench.api.library_list("", "0", "10"))["total"], 0);
    EXPECT_EQ(json::parse(bench.api.library_info())["jobs"], 0);
    EXPECT_EQ(JobLibrary(bench.dir / library_file_name).job(ids[1])->progress.stage,
              TransferStage::queued);

    bench.api.library_delete(std::to_string(ids[1].get<long long>()));
    const json left = json::parse(bench.api.queue_list("0", "10"));
    EXPECT_EQ(left["total"], 2);
    EXPECT_EQ(left["jobs"][1]["file"], "c.wav");
    EXPECT_FALSE(JobLibrary(bench.dir / library_file_name).job(ids[1]));
    EXPECT_THROW(bench.api.library_delete(std::to_string(ids[1].get<long long>())),
                 std::invalid_argument);
    EXPECT_TRUE(service.requests().empty());
}

TEST(Queue, RefusesWhatIsNoListOfOneToAThousandPaths) {
    FakeLfasr service;
    QueueBench bench(service.api_root());
    const std::vector<std::string> refused{"",
                                           "not json",
                                           "[]",
                                           "{}",
                                           "[1]",
                                           R"([""])",
                                           R"(["/a.wav", null])",
                                           json(std::vector<std::string>(1001, "/a.wav")).dump()};
    for (const std::string& paths : refused)
        EXPECT_THROW(bench.api.enqueue(paths), std::invalid_argument) << paths.substr(0, 40);
    EXPECT_EQ(json::parse(bench.api.enqueue(json(std::vector<std::string>(1000, "/a.wav")).dump()))
                  .size(),
              1000u);
    bench.api.apiconfiguration("", "");
    EXPECT_THROW(bench.api.enqueue(bench.paths_json()), std::runtime_error);
    EXPECT_EQ(json::parse(bench.api.queue_list("0", "1"))["total"], 1000);
}

TEST(Queue, OpenFilesGivesTheChosenPathsOrFailsWhenCancelled) {
    FakeLfasr service;
    QueueBench bench(service.api_root());
    bench.chosen = std::vector<std::string>{"/录音/一.mp3", "/录音/二.wav"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(json::parse(bench.api.openFiles()), json({"/录音/一.mp3", "/录音/二.wav"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "openFiles: [\"/录音/一.mp3\",\"/录音/二.wav\"]\n");
    bench.chosen.reset();
    testing::internal::CaptureStdout();
    EXPECT_THROW(bench.api.openFiles(), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "openFiles: \n");
}

// ---- Killed in the middle of a queue ----

namespace {

pid_t start_driver(const std::filesystem::path& folder, const std::string& api_root,
                   const std::vector<std::string>& queued) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::string> args{LIBRARY_DRIVER, folder.string(), api_root};
        if (!queued.empty())
            args.emplace_back("--enqueue");
        args.insert(args.end(), queued.begin(), queued.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(LIBRARY_DRIVER, argv.data());
        std::_Exit(127);
    }
    return child;
}

int wait_for(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

} // namespace

TEST(Queue, AProgramKilledDuringTheSecondJobTakesItUpAndThenRunsTheThird) {
    struct Case {
        std::string name;
        std::string killed_at; // the second job's call that the program dies at
        std::vector<std::string> after_restart;
    };
    const std::vector<Case> cases{
        // The merge was sent: the same task is polled and nothing is uploaded again.
        {"polling", "/getProgress:task-b.wav",
         joined({{"/getProgress:task-b.wav", "/getResult:task-b.wav"}, whole_job("c.wav")})},
        // The upload was unfinished: it goes on on the same task, with no second preparation.
        {"uploading", "/upload",
         joined(
             {{"/upload", "/merge:task-b.wav", "/getProgress:task-b.wav", "/getResult:task-b.wav"},
              whole_job("c.wav")})},
    };
    for (const Case& c : cases) {
        FakeLfasr service;
        TempFolder folder;
        save_credentials(folder / "result.txt", {"app-one", "secret-one"});
        std::vector<std::string> queued;
        for (const std::string& name : three_files) {
            write_file(folder / name, std::string(1000, name[0]));
            queued.push_back((folder / name).string());
        }
        std::atomic<pid_t> driver{0};
        std::atomic<bool> killed{false};
        std::atomic<int> prepares{0};
        serve_by_file(service, [&](const RecordedRequest& request) {
            const std::string endpoint = endpoint_of(request);
            if (endpoint == "/prepare")
                ++prepares;
            const std::string named = endpoint == "/upload" ? endpoint
                                      : endpoint == "/prepare"
                                          ? endpoint + ":" + field(request, "file_name")
                                          : endpoint + ":" + field(request, "task_id");
            // The second job's call: the second preparation has been made.
            if (killed || prepares != 2 || named != c.killed_at)
                return false;
            killed = true;
            ::kill(driver, SIGKILL);
            return true;
        });
        driver = start_driver(folder.path(), service.api_root(), queued);
        const int status = wait_for(driver);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
        const std::vector<std::string> before = calls(service.requests());
        EXPECT_EQ(std::vector<std::string>(before.begin(), before.begin() + 5), whole_job("a.wav"))
            << c.name;

        ASSERT_EQ(wait_for(start_driver(folder.path(), service.api_root(), {})), 0) << c.name;

        EXPECT_EQ(calls(service.requests(), before.size()), c.after_restart) << c.name;
        const LibraryPage kept = JobLibrary(folder / library_file_name).list("", 0, 10);
        ASSERT_EQ(kept.total, 3) << c.name;
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string file = three_files[2 - i]; // newest first
            EXPECT_EQ(kept.jobs[i].outcome, StoredOutcome::completed) << c.name << " " << file;
            EXPECT_EQ(kept.jobs[i].text, "text of task-" + file) << c.name;
        }
    }
}
