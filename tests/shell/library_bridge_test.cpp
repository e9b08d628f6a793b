#include "credential_file.h"
#include "fake_lfasr.h"
#include "job_library.h"
#include "shell_test_support.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;

// A bridge with saved credentials and an audio file, its client pointed at `root`.
struct LibraryBench {
    explicit LibraryBench(std::string root, Credentials credentials = {"app-one", "secret-one"})
        : api_root(std::move(root)), saved(std::move(credentials)) {}

    TempFolder dir;
    std::filesystem::path audio = dir / "long.wav";
    std::filesystem::path library_file = dir / library_file_name;
    std::string api_root;
    Credentials saved;
    bool prepared = prepare_files();
    RecordingPage page;
    // The export's folder dialog gives `folder`; asked to replace, it says `replace`.
    std::optional<std::string> folder;
    bool replace = false;
    std::vector<std::vector<std::string>> asked;
    // Told of each job change the bridge reports, from any thread; set before the bridge starts.
    std::function<void(long long)> job_changed;
    std::unique_ptr<API> api = make_api();

    bool prepare_files() {
        save_credentials(dir / "result.txt", saved);
        write_file(audio, std::string(1000, 'x'));
        return true;
    }

    std::unique_ptr<API> make_api() {
        return std::make_unique<API>(
            dir / "result.txt", page.runner(), no_dialog,
            [this](std::string appid, std::string secret, std::string path) {
                return RequestApi(std::move(appid), std::move(secret), std::move(path), api_root,
                                  [](std::chrono::seconds) {});
            },
            [this](const std::string&, const std::string& name) {
                return std::optional<std::string>((dir / name).string());
            },
            ChooseFiles{}, "zh",
            ExportDialogs{[this] { return folder; },
                          [this](const std::vector<std::string>& names) {
                              asked.push_back(names);
                              return replace;
                          }},
            job_changed);
    }

    // A new run of the program in the same folder, which takes up what it finds.
    void restart() {
        api.reset();
        api = make_api();
        JoinedThreads taken_up;
        api->pick_up_interrupted(
            [&taken_up](std::function<void()> task) { taken_up.spawn(std::move(task)); });
        taken_up.join();
    }

    std::string transfer() {
        testing::internal::CaptureStdout();
        api->start_transfer(audio.string());
        return testing::internal::GetCapturedStdout();
    }

    json newest_job() { return json::parse(api->transfer_status())["jobs"].at(0); }
};

// Marks every unfinished job as left by a program that is gone.
void orphan_running_jobs(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE jobs SET runner = '1:0' WHERE outcome IS NULL", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// A job left running after its merge was sent for `task_id`.
long long left_after_merge(const std::filesystem::path& file, const std::string& path,
                           const std::string& task_id) {
    JobLibrary library(file);
    const long long id = library.create_job(path, FileSnapshot{1000, 1}, 1);
    TransferProgress progress;
    progress.stage = TransferStage::processing;
    progress.task_id = task_id;
    progress.slices_total = progress.slices_sent = 1;
    library.journal_progress(id, progress, true);
    orphan_running_jobs(file);
    return id;
}

std::vector<std::string> endpoints(const FakeLfasr& service) {
    std::vector<std::string> called;
    for (const RecordedRequest& request : service.requests())
        called.push_back(request.path.substr(request.path.rfind('/')));
    return called;
}

std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return {};
}

ScriptedReply hang_up() {
    ScriptedReply reply;
    reply.hang_up = true;
    return reply;
}

} // namespace

TEST(JobJournal, KeepsEveryStepAndTheEndBeforeThePageHearsOfIt) {
    FakeLfasr service;
    service.script_whole_job("task-7", 2, {"你好，", "世界。"});
    LibraryBench bench(service.api_root());
    std::optional<StoredJob> kept_at_statement;
    bench.page.hook = [&](const std::string& statement) {
        if (statement.find("openSuccess") != std::string::npos)
            kept_at_statement = JobLibrary(bench.library_file).job(bench.newest_job()["id"]);
    };
    bench.transfer();
    ASSERT_TRUE(kept_at_statement);
    EXPECT_EQ(kept_at_statement->outcome, StoredOutcome::completed);
    EXPECT_EQ(kept_at_statement->text, "你好，世界。");
    const StoredJob job = *kept_at_statement;
    EXPECT_EQ(job.path, bench.audio.string());
    EXPECT_EQ(job.bytes, 1000);
    EXPECT_EQ(job.progress.task_id, "task-7");
    EXPECT_EQ(job.progress.slices_sent, 1);
    EXPECT_TRUE(job.merge_sent);
    EXPECT_EQ(job.progress.polls, 3);
    EXPECT_EQ(JobLibrary(bench.library_file).sentences(job.id).size(), 2u);
    EXPECT_EQ(bench.newest_job()["id"], job.id);
}

// What a job change told of found: the job's id, and whether the library and the status had it
// ended.
struct ToldChange {
    long long id = 0;
    bool ended_in_library = false;
    bool ended_in_status = false;
};

// Records every change the bridge tells of, with what it could read at that moment.
struct ChangeRecorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ToldChange> told;

    void hear(LibraryBench& bench, long long id) {
        ToldChange change{id};
        if (id != 0) {
            const std::optional<StoredJob> kept = JobLibrary(bench.library_file).job(id);
            change.ended_in_library = kept && kept->outcome != StoredOutcome::running;
            const json jobs = json::parse(bench.api->transfer_status())["jobs"];
            for (const json& job : jobs)
                if (job["id"] == id)
                    change.ended_in_status = !job["ended"].is_null();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        told.push_back(change);
        arrived.notify_all();
    }

    bool wait_for(const std::function<bool(const ToldChange&)>& wanted,
                  std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, within,
                                [&] { return std::any_of(told.begin(), told.end(), wanted); });
    }
};

TEST(JobChanges, EachJournaledStepAndTheEndReachThePageOnceKeptAndListed) {
    FakeLfasr service;
    service.script_whole_job("task-8", 2, {"你好，", "世界。"});
    ChangeRecorder recorder;
    LibraryBench* bench_at = nullptr;
    std::atomic<bool> ready{false};
    LibraryBench bench(service.api_root());
    bench.job_changed = [&](long long id) {
        if (ready)
            recorder.hear(*bench_at, id);
    };
    bench_at = &bench;
    bench.api = bench.make_api();
    ready = true;
    bench.transfer();
    const long long id = bench.newest_job()["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_GE(recorder.told.size(), 3u); // the upload, the polls, the end
    for (const ToldChange& change : recorder.told)
        EXPECT_EQ(change.id, id) << "its own writes are not another program's";
    EXPECT_FALSE(recorder.told.front().ended_in_library);
    EXPECT_TRUE(recorder.told.back().ended_in_library);
    EXPECT_TRUE(recorder.told.back().ended_in_status);
}

TEST(JobChanges, AnotherProgramWritingToTheLibraryIsToldWithinASecond) {
    ChangeRecorder recorder;
    LibraryBench* bench_at = nullptr;
    std::atomic<bool> ready{false};
    LibraryBench bench("http://127.0.0.1:9");
    bench.job_changed = [&](long long id) {
        if (ready)
            recorder.hear(*bench_at, id);
    };
    bench_at = &bench;
    bench.api = bench.make_api();
    ready = true;
    // Let the watch take its first look before the other program writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    JobLibrary(bench.library_file).create_job(bench.audio.string(), FileSnapshot{1000, 1}, 1);
    EXPECT_TRUE(recorder.wait_for([](const ToldChange& change) { return change.id == 0; },
                                  std::chrono::milliseconds(1000)));
}

TEST(JobPickup, AJobWhoseMergeWasSentPollsItsTaskAgainWithoutTheFileOrAStatement) {
    FakeLfasr service;
    service.script_whole_job("task-9", 1, {"接着", "说完"});
    LibraryBench bench(service.api_root());
    const long long id = left_after_merge(bench.library_file, bench.audio.string(), "task-9");
    std::filesystem::remove(bench.audio);
    bench.restart();
    EXPECT_EQ(endpoints(service),
              (std::vector<std::string>{"/getProgress", "/getProgress", "/getResult"}));
    for (const RecordedRequest& request : service.requests())
        EXPECT_EQ(field(request, "task_id"), "task-9");
    EXPECT_TRUE(bench.page.statements().empty());
    EXPECT_EQ(bench.api->return_data(), "");
    const json job = bench.newest_job();
    EXPECT_EQ(job["id"], id);
    EXPECT_EQ(job["resumed"], true);
    EXPECT_EQ(job["outcome"], "completed");
    EXPECT_EQ(job["current"], false);
    EXPECT_EQ(result_text(bench.api->transfer_result(std::to_string(id))), "接着说完");
    EXPECT_EQ(json::parse(bench.api->library_info())["picked_up"], 1);
}

TEST(JobPickup, AJobBeforeItsMergeUploadsOnToItsTaskOnlyWithTheFileItKept) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
        std::vector<std::string> calls;
        std::string cause;
        bool task_refused = false;
    };
    const std::vector<Case> cases{
        {"unchanged",
         [](const std::filesystem::path&) {},
         {"/upload", "/merge", "/getProgress", "/getResult"},
         ""},
        {"unchanged, its task refused",
         [](const std::filesystem::path&) {},
         {"/upload", "/prepare", "/upload", "/merge", "/getProgress", "/getResult"},
         "",
         true},
        {"gone",
         [](const std::filesystem::path& f) { std::filesystem::remove(f); },
         {},
         "missing_file"},
        {"grown",
         [](const std::filesystem::path& f) { write_file(f, std::string(1001, 'x')); },
         {},
         "file_changed"},
        {"replaced by another file of the same size and time",
         [](const std::filesystem::path& f) {
             const std::filesystem::path other = f.string() + ".other";
             std::filesystem::copy_file(f, other);
             const std::optional<FileSnapshot> was = snapshot_of(f);
             const timespec times[2] = {{0, UTIME_OMIT},
                                        {*was->mtime_ns / 1000000000, *was->mtime_ns % 1000000000}};
             ::utimensat(AT_FDCWD, other.c_str(), times, 0);
             std::filesystem::rename(other, f);
         },
         {},
         "file_changed"},
        {"a symlink to another file",
         [](const std::filesystem::path& f) {
             const std::filesystem::path other = f.string() + ".secret";
             std::filesystem::rename(f, other);
             std::filesystem::create_symlink(other, f);
         },
         {},
         "file_changed"},
    };
    for (const Case& c : cases) {
        FakeLfasr service;
        service.script_whole_job("task-new", 0, {"重来"});
        if (c.task_refused)
            service.script("/upload", {refused_reply(), ok_reply("")});
        LibraryBench bench(service.api_root());
        long long id = 0;
        {
            JobLibrary library(bench.library_file);
            id = library.create_job(bench.audio.string(), snapshot_of(bench.audio), 1);
            TransferProgress progress;
            progress.stage = TransferStage::uploading;
            progress.task_id = "task-old";
            library.journal_progress(id, progress, false);
        }
        orphan_running_jobs(bench.library_file);
        c.change(bench.audio);
        testing::internal::CaptureStdout();
        bench.restart();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(endpoints(service), c.calls) << c.name;
        const std::vector<RecordedRequest> uploads = service.requests_to("/upload");
        if (!uploads.empty()) {
            EXPECT_NE(uploads.front().body.find("task-old"), std::string::npos) << c.name;
        }
        const std::optional<StoredJob> job = JobLibrary(bench.library_file).job(id);
        ASSERT_TRUE(job) << c.name;
        EXPECT_EQ(job->outcome, c.cause.empty() ? StoredOutcome::completed : StoredOutcome::failed)
            << c.name;
        EXPECT_EQ(cause_name(job->progress.cause), c.cause) << c.name;
        EXPECT_EQ(JobLibrary(bench.library_file).list("", 0, 10).total, 1) << c.name;
    }
}

TEST(JobResume, ADroppedConnectionWhilePollingResumesTheSameTaskWithoutUpload) {
    FakeLfasr service;
    service.script_whole_job("task-3", 0, {"还在"});
    service.script("/getProgress", {hang_up()});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    EXPECT_EQ(bench.newest_job()["cause"], "service_unreachable");
    const std::size_t statements = bench.page.statements().size();
    const json listed = json::parse(bench.api->library_list("", "0", "10"))["jobs"].at(0);
    EXPECT_EQ(listed["resumable"], true);
    service.script("/getProgress", {progress_reply(9)});
    testing::internal::CaptureStdout();
    bench.api->resume_job(id);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(service.requests_to("/prepare").size(), 1u);
    EXPECT_EQ(service.requests_to("/upload").size(), 1u);
    EXPECT_EQ(field(service.requests_to("/getResult").at(0), "task_id"), "task-3");
    EXPECT_EQ(bench.page.statements().size(), statements);
    EXPECT_EQ(result_text(bench.api->transfer_result(id)), "还在");
    EXPECT_EQ(bench.newest_job()["resumed"], true);
}

TEST(JobResume, AnUploadThatLostTheServiceGoesOnOnItsTask) {
    FakeLfasr service;
    service.script_whole_job("task-5", 0, {"接着传"});
    service.script("/upload", {hang_up()});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    EXPECT_EQ(bench.newest_job()["cause"], "service_unreachable");
    const std::size_t tries = service.requests_to("/upload").size();
    EXPECT_EQ(tries, static_cast<std::size_t>(slice_blips_allowed + 1));
    service.script("/upload", {ok_reply("")});
    testing::internal::CaptureStdout();
    bench.api->resume_job(id);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(service.requests_to("/prepare").size(), 1u);
    ASSERT_EQ(service.requests_to("/upload").size(), tries + 1);
    EXPECT_NE(service.requests_to("/upload").back().body.find("task-5"), std::string::npos);
    EXPECT_EQ(result_text(bench.api->transfer_result(id)), "接着传");
}

TEST(JobResume, TheResultIsStillHadWhenTheAudioFileWentAfterTheMerge) {
    FakeLfasr service;
    service.script_whole_job("task-4", 0, {"文件没了"});
    LibraryBench bench(service.api_root());
    service.on("/getProgress", [&bench](const RecordedRequest&) {
        std::filesystem::remove(bench.audio);
        return progress_reply(4);
    });
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    EXPECT_EQ(bench.newest_job()["cause"], "file_unreadable");
    service.script("/getProgress", {progress_reply(9)});
    testing::internal::CaptureStdout();
    bench.api->resume_job(id);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(service.requests_to("/upload").size(), 1u);
    EXPECT_EQ(result_text(bench.api->library_job(id)), "文件没了");
    EXPECT_EQ(json::parse(bench.api->library_job(id))["job"]["outcome"], "completed");
}

TEST(JobResume, ARefusedResultIsFetchedAgainFromTheSameTask) {
    FakeLfasr service;
    service.script_whole_job("task-8", 0, {"第二次取回"});
    service.script("/getResult", {refused_reply(), result_reply({"第二次取回"})});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    EXPECT_EQ(bench.newest_job()["cause"], "result_refused");
    EXPECT_EQ(json::parse(bench.api->library_list("", "0", "10"))["jobs"].at(0)["resumable"], true);
    testing::internal::CaptureStdout();
    bench.api->resume_job(id);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(service.requests_to("/prepare").size(), 1u);
    EXPECT_EQ(field(service.requests_to("/getResult").at(1), "task_id"), "task-8");
    EXPECT_EQ(result_text(bench.api->transfer_result(id)), "第二次取回");
    EXPECT_EQ(bench.api->return_data(), "音频文件解析错误");
}

TEST(JobResume, AnyOtherEndedJobStartsAgainFromThePreparation) {
    FakeLfasr service;
    service.script_whole_job("task-5", 0, {"x"});
    service.script("/prepare", {refused_reply()});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    service.script_whole_job("task-6", 0, {"第二次"});
    testing::internal::CaptureStdout();
    bench.api->resume_job(id);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(service.requests_to("/prepare").size(), 2u);
    EXPECT_EQ(result_text(bench.api->transfer_result(id)), "第二次");
    EXPECT_EQ(JobLibrary(bench.library_file).list("", 0, 10).total, 1);
}

TEST(JobResume, RefusesAnUnknownIdAndARunningJob) {
    FakeLfasr service;
    LibraryBench bench(service.api_root());
    // Left running by this very process, so nobody takes it over.
    const long long running = JobLibrary(bench.library_file).create_job("/a.wav", std::nullopt, 1);
    for (const std::string& id : {std::string("999"), std::to_string(running), std::string("x")}) {
        EXPECT_THROW(bench.api->resume_job(id), std::invalid_argument) << id;
        EXPECT_THROW(bench.api->library_delete(id), std::invalid_argument) << id;
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(JobLibraryBridge, ListsFindsAndDeletesPastJobs) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"季度会议纪要"});
    LibraryBench bench(service.api_root());
    bench.transfer();
    service.script_whole_job("task-2", 0, {"Weekly Standup notes"});
    bench.transfer();
    const json all = json::parse(bench.api->library_list("", "", ""));
    EXPECT_EQ(all["total"], 2);
    const json newest = all["jobs"].at(0);
    for (const char* key : {"id", "file", "path", "outcome", "cause", "chars", "current", "resumed",
                            "created", "duration_ms", "resumable", "excerpt"})
        EXPECT_TRUE(newest.contains(key)) << key;
    EXPECT_EQ(newest["excerpt"], "Weekly Standup notes");
    EXPECT_EQ(newest["current"], true);
    const json found = json::parse(bench.api->library_list("STANDUP", "0", "10"));
    ASSERT_EQ(found["total"], 1);
    const std::string id = std::to_string(found["jobs"].at(0)["id"].get<long long>());
    EXPECT_EQ(bench.api->library_finds("STANDUP", id), "true");
    EXPECT_EQ(bench.api->library_finds("季度", id), "false");
    EXPECT_THROW(bench.api->library_finds("", "x"), std::invalid_argument);
    bench.api->library_delete(id);
    EXPECT_EQ(bench.api->library_finds("", id), "false");
    EXPECT_EQ(json::parse(bench.api->library_list("standup", "0", "10"))["total"], 0);
    EXPECT_THROW(bench.api->transfer_result(id), std::invalid_argument);
    EXPECT_EQ(bench.api->return_data(), "Weekly Standup notes");
    const json info = json::parse(bench.api->library_info());
    EXPECT_EQ(info["jobs"], 1);
    EXPECT_EQ(info["read_only"], false);
    EXPECT_TRUE(info["set_aside"].is_null());
    EXPECT_GT(info["bytes"].get<long long>(), 0);
}

TEST(JobLibraryBridge, GivesAndSavesTheResultsOfEarlierRuns) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"上一次的", "结果"});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    bench.restart();
    EXPECT_EQ(bench.api->return_data(), "");
    EXPECT_TRUE(json::parse(bench.api->transfer_status())["jobs"].empty());
    // The sentences make up the text, so it travels once and they are slices of it.
    for (const std::string& answer : {bench.api->transfer_result(id), bench.api->library_job(id)}) {
        EXPECT_EQ(result_text(answer), "上一次的结果");
        EXPECT_EQ(sentence_texts(answer), (std::vector<std::string>{"上一次的", "结果"}));
        const json columns = json::parse(answer)["sentences"];
        EXPECT_EQ(columns["length"], json({4, 2}));
        EXPECT_FALSE(columns.contains("text"));
        EXPECT_FALSE(columns.contains("speaker"));
    }
    const std::optional<std::string> saved = bench.api->save_result(id, "srt");
    ASSERT_TRUE(saved);
    EXPECT_NE(read_file(*saved).find("上一次的"), std::string::npos);
    EXPECT_EQ(read_file(bench.api->save_result(id, "txt").value()), "上一次的\n结果\n");
    EXPECT_THROW(bench.api->save_result(id, "doc"), std::invalid_argument);
}

// Two speakers, as a service that tells them apart sends them.
ScriptedReply two_speaker_result() {
    const json sentences = json::array({
        {{"bg", "0"}, {"ed", "1500"}, {"onebest", "预算已经批准。"}, {"speaker", "1"}},
        {{"bg", "1500"}, {"ed", "3000"}, {"onebest", "下周开始施工。"}, {"speaker", "2"}},
        {{"bg", "3000"}, {"ed", "4000"}, {"onebest", "谢谢大家。"}, {"speaker", "2"}},
    });
    return {json{{"ok", 0}, {"err_no", 0}, {"failed", nullptr}, {"data", sentences.dump()}}.dump()};
}

TEST(JobCorrections, EditsAndSpeakerNamesSurviveARestartAndReachEveryExport) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {});
    service.script("/getResult", {two_speaker_result()});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    bench.api->edit_sentence(id, "1", "下周一开始装修。");
    bench.api->name_speaker(id, "1", "王经理");
    bench.restart();

    const std::string answer = bench.api->library_job(id);
    const json job = json::parse(answer);
    EXPECT_EQ(job["job"]["edited"], true);
    EXPECT_EQ(result_text(answer), "预算已经批准。下周一开始装修。谢谢大家。");
    EXPECT_EQ(sentence_texts(answer).at(1), "下周一开始装修。");
    EXPECT_EQ(job["sentences"]["speaker"], json({"1", "2", "2"}));
    EXPECT_EQ(job["speakers"], json({{"1", "王经理"}}));
    EXPECT_EQ(sentence_texts(bench.api->transfer_result(id)).at(1), "下周一开始装修。");
    EXPECT_EQ(json::parse(bench.api->library_list("开始装修", "0", "10"))["total"], 1);
    EXPECT_EQ(json::parse(bench.api->library_list("", "0", "10"))["jobs"][0]["edited"], true);

    struct Export {
        const char* format;
        std::vector<std::string> holds;
    };
    for (const Export& e : {
             Export{"txt", {"王经理：预算已经批准。\n说话人 2：下周一开始装修。\n谢谢大家。\n"}},
             Export{"srt", {"王经理：预算已经批准。", "说话人 2：下周一开始装修。"}},
             Export{"vtt", {"<v 王经理>预算已经批准。", "<v 说话人 2>下周一开始装修。"}},
             Export{"json", {"下周一开始装修。", "王经理"}},
         }) {
        const std::string bytes = read_file(bench.api->save_result(id, e.format).value());
        for (const std::string& part : e.holds)
            EXPECT_NE(bytes.find(part), std::string::npos) << e.format << ":\n" << bytes;
        EXPECT_EQ(bytes.find("开始施工"), std::string::npos) << e.format;
    }

    bench.api->restore_originals(id);
    EXPECT_EQ(result_text(bench.api->library_job(id)), "预算已经批准。下周开始施工。谢谢大家。");
    EXPECT_EQ(json::parse(bench.api->library_job(id))["job"]["edited"], false);
    EXPECT_NE(read_file(bench.api->save_result(id, "txt").value()).find("开始施工"),
              std::string::npos);
}

TEST(JobCorrections, RefusesEditsOfAnUnknownJobOrSentence) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"一句话"});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    EXPECT_THROW(bench.api->edit_sentence(id, "1", "x"), std::invalid_argument);
    EXPECT_THROW(bench.api->edit_sentence(id, "-1", "x"), std::invalid_argument);
    EXPECT_THROW(bench.api->edit_sentence("999", "0", "x"), std::invalid_argument);
    EXPECT_THROW(bench.api->restore_originals("999"), std::invalid_argument);
    EXPECT_THROW(bench.api->name_speaker(id, "", "x"), std::invalid_argument);
    EXPECT_EQ(bench.api->return_data(), "一句话");
}

TEST(JobLibraryBridge, NeverHoldsTheAppIdOrTheSecretKey) {
    const std::vector<Credentials> credentials{
        {"app-one", "secret-one"},
        {"5f8a9c1e", "0123456789abcdef0123456789abcdef"},
        {"应用标识", "密钥很长的一串"},
    };
    for (const Credentials& c : credentials) {
        FakeLfasr service;
        service.script_whole_job("task-1", 1, {"文本"});
        LibraryBench bench(service.api_root(), c);
        bench.transfer();
        bench.api->resume_job(std::to_string(bench.newest_job()["id"].get<long long>()));
        for (const char* suffix : {"", "-wal"}) {
            const std::string bytes = read_file(bench.library_file.string() + suffix);
            EXPECT_EQ(bytes.find(c.appid), std::string::npos) << c.appid << suffix;
            EXPECT_EQ(bytes.find(c.appsecret), std::string::npos) << c.appsecret << suffix;
        }
    }
}

// ---- Killed at each journal point ----

namespace {

// The driver, the bridge without its window, run in `folder` as a child.
pid_t start_driver(const std::filesystem::path& folder, const std::string& api_root,
                   const std::optional<std::filesystem::path>& audio) {
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string dir = folder.string();
        if (audio)
            ::execl(LIBRARY_DRIVER, LIBRARY_DRIVER, dir.c_str(), api_root.c_str(), audio->c_str(),
                    static_cast<char*>(nullptr));
        else
            ::execl(LIBRARY_DRIVER, LIBRARY_DRIVER, dir.c_str(), api_root.c_str(),
                    static_cast<char*>(nullptr));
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

TEST(JobPickup, AProgramKilledAtEachJournalPointFinishesTheJobWhenStartedAgain) {
    // Two slices, so that a slice accepted is a point of its own.
    const std::string audio_bytes(static_cast<std::size_t>(file_piece_sice) + 100, 'a');
    // The calls of one whole job, in order; the program dies as call `k` arrives,
    // with all that came before journaled.
    const std::vector<std::string> whole_job{"/prepare",     "/upload",      "/upload",   "/merge",
                                             "/getProgress", "/getProgress", "/getResult"};
    for (std::size_t k = 0; k < whole_job.size(); ++k) {
        FakeLfasr service;
        TempFolder folder;
        save_credentials(folder / "result.txt", {"app-one", "secret-one"});
        const auto audio = folder / "long.wav";
        write_file(audio, audio_bytes);
        std::atomic<pid_t> driver{0};
        std::atomic<std::size_t> calls{0};
        std::atomic<bool> killed{false};
        auto job_reply = [&](const RecordedRequest& request) -> ScriptedReply {
            if (!killed && calls++ == k) {
                killed = true;
                ::kill(driver, SIGKILL);
                return hang_up();
            }
            const std::string endpoint = request.path.substr(request.path.rfind('/'));
            if (endpoint == "/prepare")
                return ok_reply("task-" + std::to_string(service.requests_to("/prepare").size()));
            if (endpoint == "/getProgress")
                // Unfinished at the first poll of each task, finished at the next.
                return progress_reply(service.requests_to("/getProgress").size() % 2 == 1 ? 4 : 9);
            if (endpoint == "/getResult")
                return result_reply({"杀不掉的", "文本"});
            return ok_reply("");
        };
        for (const std::string& endpoint : whole_job)
            service.on(endpoint, job_reply);
        driver = start_driver(folder.path(), service.api_root(), audio);
        const int status = wait_for(driver);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "at call " << k;
        const std::size_t calls_before = service.requests().size();

        ASSERT_EQ(wait_for(start_driver(folder.path(), service.api_root(), std::nullopt)), 0);

        const LibraryPage kept = JobLibrary(folder / library_file_name).list("", 0, 10);
        ASSERT_EQ(kept.total, 1) << "at call " << k;
        EXPECT_EQ(kept.jobs[0].outcome, StoredOutcome::completed) << "at call " << k;
        EXPECT_EQ(kept.jobs[0].text, "杀不掉的文本") << "at call " << k;
        std::vector<std::string> after;
        const std::vector<RecordedRequest> requests = service.requests();
        for (std::size_t i = calls_before; i < requests.size(); ++i)
            after.push_back(requests[i].path.substr(requests[i].path.rfind('/')));
        const bool merge_was_sent = k >= 4;
        // Cut before its merge, the job goes on on its own task from the first slice not
        // accepted; once every slice is in, the task's progress says whether to merge.
        const std::vector<std::vector<std::string>> takes_up_with{
            {"/prepare", "/upload", "/upload", "/merge"},
            {"/upload", "/upload", "/merge"},
            {"/upload", "/merge"},
            {"/getProgress", "/merge"}};
        EXPECT_EQ(after.size() >= 2 ? std::vector<std::string>(after.end() - 2, after.end())
                                    : after,
                  (std::vector<std::string>{"/getProgress", "/getResult"}))
            << "at call " << k;
        if (merge_was_sent) {
            for (const std::string& call : after)
                EXPECT_TRUE(call == "/getProgress" || call == "/getResult")
                    << "at call " << k << ": " << call;
        } else {
            const std::vector<std::string>& expected = takes_up_with[k];
            ASSERT_GE(after.size(), expected.size()) << "at call " << k;
            EXPECT_EQ(std::vector<std::string>(after.begin(),
                                               after.begin() + static_cast<long>(expected.size())),
                      expected)
                << "at call " << k;
            // Killed as its preparation arrived, the job had no task to go on with.
            EXPECT_EQ(service.requests_to("/prepare").size(), k == 0 ? 2U : 1U) << "at call " << k;
        }
        if (k == 2) { // the second slice, with its own id
            EXPECT_NE(requests[calls_before].body.find("aaaaaaaaab"), std::string::npos);
        }
    }
}

namespace {

// Runs SQL on a library behind the program's back, as a planter would.
void plant(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    add_library_functions(db);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives `file` the modification time `ns` (nanoseconds since the epoch).
void set_mtime(const std::filesystem::path& file, std::int64_t ns) {
    constexpr std::int64_t per_second = 1000000000;
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(ns / per_second), static_cast<long>(ns % per_second)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

} // namespace

TEST(PlantedLibrary, EachEndsInARefusalOrASkipWithNothingUploadedAndTheOtherFileUntouched) {
    struct Case {
        std::string name;
        // Turns the bench's real library into the planted one; `other` is the
        // file it aims at, made beforehand.
        std::function<void(LibraryBench&, const std::filesystem::path& other)> plant;
        std::string unusable; // the reason the page is given, "" for none
        bool set_aside = false;
        bool read_only = false;
        std::string cause; // the queued job's end, "" for no such job
    };
    const auto queued_at = [](LibraryBench& bench, const std::string& path,
                              const std::string& change) {
        const std::optional<FileSnapshot> audio = snapshot_of(bench.audio);
        {
            JobLibrary library(bench.library_file);
            library.enqueue_jobs({{path, audio}}, 1);
        }
        if (!change.empty())
            plant(bench.library_file, change);
        orphan_running_jobs(bench.library_file);
    };
    const std::vector<Case> cases{
        {"a dangling symlink",
         [](LibraryBench& bench, const std::filesystem::path&) {
             std::filesystem::remove(bench.library_file);
             std::filesystem::create_symlink(bench.dir / "nowhere.db", bench.library_file);
         },
         "symlink", false, false, ""},
        {"a symlink to another database",
         [](LibraryBench& bench, const std::filesystem::path& other) {
             std::filesystem::remove(other);
             plant(other, "CREATE TABLE theirs (x); INSERT INTO theirs VALUES (1);");
             std::filesystem::remove(bench.library_file);
             std::filesystem::create_symlink(other, bench.library_file);
         },
         "symlink", false, false, ""},
        {"another owner",
         [](LibraryBench& bench, const std::filesystem::path&) {
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(bench.library_file.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? "other_owner" : "", false, false, ""},
        {"mode 0666",
         [](LibraryBench& bench, const std::filesystem::path&) {
             ASSERT_EQ(::chmod(bench.library_file.c_str(), 0666), 0);
         },
         "open_to_others", false, false, ""},
        {"a journal of mode 0666",
         [](LibraryBench& bench, const std::filesystem::path&) {
             const std::string wal = bench.library_file.string() + "-wal";
             std::ofstream(wal, std::ios::app).flush();
             ASSERT_EQ(::chmod(wal.c_str(), 0666), 0);
         },
         "open_to_others", false, false, ""},
        {"version -1",
         [](LibraryBench& bench, const std::filesystem::path&) {
             plant(bench.library_file, "PRAGMA user_version = -1");
         },
         "", true, false, ""},
        {"version -2147483648",
         [](LibraryBench& bench, const std::filesystem::path&) {
             plant(bench.library_file, "PRAGMA user_version = -2147483648");
         },
         "", true, false, ""},
        {"version 2147483647",
         [](LibraryBench& bench, const std::filesystem::path&) {
             plant(bench.library_file, "PRAGMA user_version = 2147483647");
         },
         "", false, true, ""},
        {"a version that promises a table the file lacks",
         [](LibraryBench& bench, const std::filesystem::path&) {
             plant(bench.library_file, "DROP TABLE openers");
         },
         "", true, false, ""},
        {"junk openers",
         [](LibraryBench& bench, const std::filesystem::path&) {
             plant(bench.library_file, "INSERT INTO openers VALUES ('abc:1'), (':'), "
                                       "('99999999999999999999:1'), ('-5:x')");
         },
         "", false, false, ""},
        {"a deep JSON row",
         [](LibraryBench& bench, const std::filesystem::path&) {
             plant(bench.library_file,
                   "INSERT INTO jobs (path, file_name, bytes, created_ms, started_ms, stage, "
                   "outcome, cause, service) VALUES ('/deep.wav', 'deep.wav', 1, 1, 1, 'ended', "
                   "'failed', 'task_failed', replace(hex(zeroblob(2000000)), '00', '[') || "
                   "replace(hex(zeroblob(2000000)), '00', ']'))");
         },
         "", false, false, ""},
        {"a queued job pointing at another file",
         [queued_at](LibraryBench& bench, const std::filesystem::path& other) {
             queued_at(bench, other.string(), "");
         },
         "", false, false, "file_changed"},
        {"a queued job whose file changed size",
         [queued_at](LibraryBench& bench, const std::filesystem::path&) {
             queued_at(bench, bench.audio.string(), "");
             write_file(bench.audio, std::string(1001, 'x'));
         },
         "", false, false, "file_changed"},
        {"a queued job whose file is another inode of the same size and time",
         [queued_at](LibraryBench& bench, const std::filesystem::path&) {
             queued_at(bench, bench.audio.string(), "");
             const std::int64_t mtime = *snapshot_of(bench.audio)->mtime_ns;
             const std::filesystem::path copy = bench.dir / "copy.wav";
             write_file(copy, bytes_of(bench.audio));
             set_mtime(copy, mtime);
             std::filesystem::rename(copy, bench.audio);
         },
         "", false, false, "file_changed"},
        {"a queued job whose row names the other file's size and time",
         [queued_at](LibraryBench& bench, const std::filesystem::path& other) {
             const std::optional<FileSnapshot> secret = snapshot_of(other);
             queued_at(bench, other.string(),
                       "UPDATE jobs SET bytes = " + std::to_string(secret->bytes) +
                           ", mtime_ns = " + std::to_string(*secret->mtime_ns) +
                           " WHERE stage = 'queued'");
         },
         "", false, false, "file_changed"},
    };
    for (const Case& c : cases) {
        FakeLfasr service;
        service.script_whole_job("task-planted", 0, {"不该有"});
        LibraryBench bench(service.api_root());
        const std::filesystem::path other = bench.dir / "id_rsa";
        write_file(other, "-----BEGIN PRIVATE KEY----- secret");
        bench.api.reset();
        c.plant(bench, other);
        const std::string other_before = bytes_of(other);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bench.restart();
        const json info = json::parse(bench.api->library_info());
        const json listed = json::parse(bench.api->library_list("", "0", "10"));
        const json status = json::parse(bench.api->transfer_status());
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();

        EXPECT_TRUE(service.requests().empty()) << c.name;
        EXPECT_EQ(bytes_of(other), other_before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(bench.dir / "nowhere.db")) << c.name;
        if (c.unusable.empty()) {
            EXPECT_TRUE(info["unusable"].is_null()) << c.name << ": " << info;
        } else {
            ASSERT_TRUE(info["unusable"].is_object()) << c.name << ": " << info;
            EXPECT_EQ(info["unusable"]["reason"], c.unusable) << c.name;
            EXPECT_EQ(info["unusable"]["file"].get<std::string>().rfind(library_file_name, 0), 0u)
                << c.name;
        }
        EXPECT_EQ(info["set_aside"].is_string(), c.set_aside) << c.name << ": " << info;
        EXPECT_EQ(info["read_only"], c.read_only) << c.name;
        EXPECT_TRUE(listed["jobs"].is_array()) << c.name;
        if (!c.cause.empty()) {
            ASSERT_FALSE(status["jobs"].empty()) << c.name;
            EXPECT_EQ(status["jobs"].at(0)["cause"], c.cause) << c.name;
            EXPECT_EQ(status["jobs"].at(0)["outcome"], "failed") << c.name;
        }
    }
}

TEST(HeldLibrary, IsWaitedForAndOnceLetGoKeepsTheJobsOfTheRun) {
    FakeLfasr service;
    service.script_whole_job("task-held", 0, {"等到了"});
    LibraryBench bench(service.api_root());
    bench.api.reset();
    // Another program holds a write transaction on the file.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(bench.library_file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStderr();
    bench.api = bench.make_api();
    json info = json::parse(bench.api->library_info());
    EXPECT_EQ(info["waiting"], true) << info;
    EXPECT_TRUE(info["unusable"].is_null()) << info;
    info = json::parse(bench.api->library_retry());
    EXPECT_EQ(info["waiting"], true) << info;
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    info = json::parse(bench.api->library_retry());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(info["waiting"], false) << info;
    EXPECT_TRUE(info["unusable"].is_null()) << info;
    bench.transfer();
    EXPECT_EQ(bench.newest_job()["outcome"], "completed");
    bench.api.reset();
    EXPECT_EQ(JobLibrary(bench.library_file).list("等到", 0, 10).total, 1);
}

TEST(JobCorrections, TheListIsMadeInEachJobAsItCompletesAndItsOriginalsStayRestorable) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {});
    service.script("/getResult", {two_speaker_result()});
    LibraryBench bench(service.api_root());
    EXPECT_EQ(bench.api->corrections(), "[]");
    bench.api->set_corrections(
        R"([{"wrong":"施工","right":"装修"},{"wrong":"谢谢","right":"感谢"}])");
    EXPECT_EQ(json::parse(bench.api->corrections()),
              json::parse(R"([{"wrong":"施工","right":"装修"},{"wrong":"谢谢","right":"感谢"}])"));
    for (const char* wrong : {"{}", R"([{"wrong":"","right":"x"}])", R"([{"wrong":"a"}])", "[1]"})
        EXPECT_THROW(bench.api->set_corrections(wrong), std::invalid_argument) << wrong;
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    EXPECT_EQ(sentence_texts(bench.api->transfer_result(id)),
              (std::vector<std::string>{"预算已经批准。", "下周开始装修。", "感谢大家。"}));
    EXPECT_EQ(bench.api->return_data(), "预算已经批准。下周开始装修。感谢大家。");
    const json job = json::parse(bench.api->library_job(id));
    EXPECT_EQ(job["job"]["edited"], true);

    bench.api->restore_originals(id);
    EXPECT_EQ(result_text(bench.api->library_job(id)), "预算已经批准。下周开始施工。谢谢大家。");
    EXPECT_EQ(json::parse(bench.api->apply_corrections(id)), json({{"changed", 2}}));
    EXPECT_EQ(result_text(bench.api->library_job(id)), "预算已经批准。下周开始装修。感谢大家。");
    EXPECT_THROW(bench.api->apply_corrections("999"), std::invalid_argument);
}

TEST(JobLibraryBridge, ExportsSeveralJobsIntoOneFolderAndAsksBeforeReplacing) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"第一个。"});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const long long first = bench.newest_job()["id"].get<long long>();
    service.script_whole_job("task-2", 0, {"第二个。"});
    bench.transfer();
    const long long second = bench.newest_job()["id"].get<long long>();
    const std::string ids = json::array({std::to_string(first), std::to_string(second)}).dump();
    const std::string formats = R"(["docx","md","txt"])";

    EXPECT_EQ(bench.api->export_jobs(ids, formats), std::nullopt); // the dialog cancelled
    const std::filesystem::path out = bench.dir / "out";
    std::filesystem::create_directory(out);
    bench.folder = out.string();
    const std::string two = "long-" + std::to_string(second);
    const json names = {"long.docx",   "long.md",   "long.txt",
                        two + ".docx", two + ".md", two + ".txt"};
    const json written = json::parse(bench.api->export_jobs(ids, formats).value());
    EXPECT_EQ(written["written"], names);
    EXPECT_EQ(written["folder"], out.string());
    EXPECT_TRUE(bench.asked.empty());
    EXPECT_EQ(read_file(out / "long.txt"), "第一个。\n");
    EXPECT_EQ(read_file(out / (two + ".txt")), "第二个。\n");
    EXPECT_EQ(read_file(out / "long.docx").substr(0, 2), "PK");

    write_file(out / "long.txt", "mine");
    const json kept = json::parse(bench.api->export_jobs(ids, formats).value());
    EXPECT_EQ(kept["written"], json::array());
    EXPECT_EQ(kept["kept"], names);
    ASSERT_EQ(bench.asked.size(), 1U);
    EXPECT_EQ(bench.asked[0].size(), 6U);
    EXPECT_EQ(read_file(out / "long.txt"), "mine");
    bench.replace = true;
    EXPECT_EQ(json::parse(bench.api->export_jobs(ids, formats).value())["written"], names);
    EXPECT_EQ(read_file(out / "long.txt"), "第一个。\n");

    // The page's subtitle rules hold for the run's subtitles.
    bench.api->set_subtitle_rules(R"({"max_line":3,"max_lines":2,"max_cue":7})");
    bench.replace = true;
    bench.api->export_jobs(ids, R"(["srt"])");
    EXPECT_EQ(read_file(out / "long.srt"), "1\n00:00:00,000 --> 00:00:01,000\n第一\n个。\n\n");
    for (const char* wrong :
         {R"({"max_line":3,"max_lines":0,"max_cue":7})",
          R"({"max_line":-1,"max_lines":2,"max_cue":7})",
          R"({"max_line":3,"max_lines":2,"max_cue":0.5})", R"({"max_line":3})", "[]"})
        EXPECT_THROW(bench.api->set_subtitle_rules(wrong), std::invalid_argument) << wrong;
    EXPECT_THROW(bench.api->export_jobs(ids, R"(["doc"])"), std::invalid_argument);
    EXPECT_THROW(bench.api->export_jobs("[]", formats), std::invalid_argument);
    EXPECT_THROW(bench.api->export_jobs(R"(["999"])", formats), std::invalid_argument);
}

TEST(JobLibraryBridge, ADocumentIsDatedByItsJobNotByTheDayItIsSaved) {
    FakeLfasr service;
    service.script_whole_job("task-1", 0, {"上一次的", "结果"});
    LibraryBench bench(service.api_root());
    bench.transfer();
    const std::string id = std::to_string(bench.newest_job()["id"].get<long long>());
    bench.restart();
    // Noon of that day in UTC: the same date in every time zone a test runs in.
    plant(bench.library_file, "UPDATE jobs SET started_ms = 1715947200000, created_ms = "
                              "1715947200000 WHERE id = " +
                                  id);
    const std::string saved = read_file(bench.api->save_result(id, "md").value());
    EXPECT_NE(saved.find("2024-05-17"), std::string::npos) << saved;
}
