/*
 * Tests the command-line program end to end: most tests run the built binary through run_cli or
 * CliProcess against a FakeLfasr whose endpoints /prepare, /upload, /merge, /getProgress and
 * /getResult are scripted per file or per task, then check the exit status, standard output,
 * standard error, written files and the requests the fake recorded. run_here instead builds a
 * Batch in the test's own process, so waits and deadlines can be shortened. Each test gets a
 * temporary working folder with credentials in result.txt; the job library ruvasto.db in that
 * folder persists across runs within one test, which the resume, list and show tests rely on.
 */
#include "batch.h"
#include "cli_process.h"
#include "client_limits.h"
#include "console_log.h"
#include "credential_file.h"
#include "failure_words.h"
#include "fake_lfasr.h"
#include "faulty_service.h"
#include "job_library.h"
#include "lfasr_contract.h"
#include "service_blips.h"
#include "temp_folder.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* appid = "cliapp";
// Several tests check that this value never appears on standard output or standard error, even
// with --verbose.
constexpr const char* secret = "s3cr3t-Key-never-shown";
// The error code a failing task reports with status 9, which the program turns into its failure
// words.
constexpr int err_audio_broken = 26620;

// How the fake service treats one audio file, found by its name.
struct FakeJob {
    // The key that /getProgress and /getResult look up, since those calls carry the task id and
    // not the file name.
    std::string task_id;
    std::vector<std::string> onebest;
    bool task_fails = false;
    int unfinished = 0;                    // progress answers before status 9
    std::optional<ScriptedReply> result{}; // instead of the sentences of onebest
};

// Returns the first value under `name` in the form body, or "" when absent, so a missing field and
// an empty one look alike.
std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return "";
}

// Scripts the fake so that every file gets its own task, progress and result.
void script_jobs(FakeLfasr& fake, const std::map<std::string, FakeJob>& by_file) {
    // Shared pointers keep the maps and mutex alive inside the handlers after this function
    // returns, and every handler copy sees the same poll counts.
    auto jobs = std::make_shared<std::map<std::string, FakeJob>>();
    auto polls = std::make_shared<std::map<std::string, int>>();
    auto mutex = std::make_shared<std::mutex>();
    for (const auto& [file, job] : by_file)
        (*jobs)[job.task_id] = job;
    // An audio file not in `by_file` is refused at preparation, so it fails without getting a
    // task.
    fake.on("/prepare", [by_file](const RecordedRequest& request) {
        const auto found = by_file.find(field(request, "file_name"));
        return found == by_file.end() ? refused_reply() : ok_reply(found->second.task_id);
    });
    fake.on("/upload", [](const RecordedRequest&) { return ok_reply(""); });
    fake.on("/merge", [](const RecordedRequest&) { return ok_reply(""); });
    fake.on("/getProgress", [=](const RecordedRequest& request) {
        const FakeJob& job = jobs->at(field(request, "task_id"));
        // Parallel jobs may poll at once, so the poll counter is touched only under the lock.
        const std::lock_guard<std::mutex> lock(*mutex);
        if (job.task_fails)
            return progress_reply(9, err_audio_broken, "audio broken");
        // Post-increment: with unfinished = 1 the first poll answers status 4 and the second
        // answers status 9.
        return (*polls)[job.task_id]++ < job.unfinished ? progress_reply(4) : progress_reply(9);
    });
    fake.on("/getResult", [=](const RecordedRequest& request) {
        const FakeJob& job = jobs->at(field(request, "task_id"));
        return job.result ? *job.result : result_reply(job.onebest);
    });
}

// A working folder with credentials and small stand-in recordings.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // result.txt in the working folder is what the program reads when --credentials is not
        // given, as the credentials test's messages show.
        save_credentials(dir.path() / "result.txt", {appid, secret});
        for (const char* name : {"a.wav", "b.mp3", "c.flac"})
            std::ofstream(dir.path() / name) << "not really audio, the fake does not listen";
    }

    CliRun run(std::vector<std::string> arguments) {
        // Prepends --api so every run talks to this test's fake and never to a real service.
        arguments.insert(arguments.begin(), {"--api", fake.api_root()});
        return run_cli(arguments, dir.path());
    }

    // The batch in this process, its waits not slept, on the folder's library.
    CliRun run_here(const std::vector<std::string>& files,
                    const std::function<void(CliOptions&)>& adjust = {}) {
        std::vector<std::string> arguments{"--api", fake.api_root()};
        for (const std::string& file : files)
            arguments.push_back((dir / file).string());
        // Options come from the same parser as the binary's, then are changed in place before the
        // Batch sees them.
        CliOptions options = parse_cli_options(arguments);
        // A no-op wait makes every pause between polls cost no time.
        options.wait = [](std::chrono::seconds) {};
        if (adjust)
            adjust(options);
        // The library file is the one the binary uses in this folder, so runs here and runs of the
        // binary see the same jobs.
        JobLibrary library(dir / default_library);
        // As the program does: its log is no part of its standard output.
        redirect_log({});
        ProgressDisplay display(ProgressMode::lines, options.files);
        Batch batch(options, {appid, secret}, std::nullopt, display, &library);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Standard output and error are captured only around batch.run, so the setup above writes
        // nothing into the result.
        CliRun result;
        result.status = batch.run();
        result.out = ::testing::internal::GetCapturedStdout();
        result.err = ::testing::internal::GetCapturedStderr();
        return result;
    }

    void script_three(bool middle_fails) {
        // With middle_fails b.mp3's task ends with the broken-audio error; a.wav has two
        // sentences, which the format tests turn into two timed cues.
        script_jobs(fake, {{"a.wav", {"task-a", {"Alpha one. ", "Alpha two."}}},
                           {"b.mp3", {"task-b", {"Bravo."}, middle_fails}},
                           {"c.flac", {"task-c", {"Charlie."}}}});
    }

    std::string file_text(const fs::path& path) {
        // Reads every byte; a missing file gives an empty string.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    TempFolder dir;
    FakeLfasr fake;
};

// A service that answers `hostile` to the first call to `endpoint`, which with
// one job at a time is a.wav's, and to any later one for a.wav's task; as a
// good service to every other call.
void script_hostile_for_first(FakeLfasr& fake, const std::string& endpoint, ScriptedReply hostile) {
    const auto good = [](const std::string& called, const RecordedRequest& request) {
        // /prepare hands task-a to a.wav and task-c to every other file, and each task finishes at
        // its first poll with one sentence.
        if (called == "/prepare")
            return ok_reply(field(request, "file_name") == "a.wav" ? "task-a" : "task-c");
        if (called == "/getProgress")
            return progress_reply(9);
        if (called == "/getResult")
            return result_reply({"Charlie."});
        return ok_reply("");
    };
    // exchange returns false only the first time, so the hostile reply goes to exactly one first
    // call plus any call naming task-a.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // `called` is a copy per iteration, so each handler holds its own endpoint name.
    for (const std::string called : {"/prepare", "/upload", "/merge", "/getProgress", "/getResult"})
        fake.on(called, [=](const RecordedRequest& request) {
            if (called == endpoint &&
                (!answered->exchange(true) || field(request, "task_id") == "task-a"))
                return hostile;
            return good(called, request);
        });
}

// Built once for all the hostile-reply cases below.
const std::string deep = nested_arrays(100000);

// Waits up to half a minute for `done`; false when it never came.
bool eventually(const std::function<bool()>& done) {
    // Checks `done` every 20 ms until it holds or thirty seconds pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts the recorded calls to `endpoint` whose form names `task`.
std::size_t calls_for(const FakeLfasr& fake, const std::string& endpoint, const std::string& task) {
    std::size_t count = 0;
    for (const RecordedRequest& request : fake.requests_to(endpoint))
        count += field(request, "task_id") == task ? 1 : 0;
    return count;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline yields no empty piece after a final line feed, so "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The window's bridge without its window (the shell's library driver), on the
// library in `folder`, transcribing `audio`.
class WindowDriver {
  public:
    WindowDriver(const fs::path& folder, const std::string& api_root, const fs::path& audio) {
        // The child runs the library driver with the folder, service root and audio path as its
        // three arguments.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(LIBRARY_DRIVER, LIBRARY_DRIVER, folder.c_str(), api_root.c_str(), audio.c_str(),
                    static_cast<char*>(nullptr));
            // Reached only when execl fails; _Exit ends the forked copy without running the test
            // process's destructors or exit handlers.
            std::_Exit(127);
        }
    }
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;
    // Kills and reaps only a child that wait has not already reaped.
    ~WindowDriver() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        // The same convention as CliProcess: an exit code, or 128 plus the signal number.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

std::string integrity_of(const fs::path& library) {
    // Opens read-only, so the check cannot change the library it inspects.
    sqlite3* db = nullptr;
    std::string verdict = "cannot open";
    if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
        // An intact database answers "ok" in the first row; anything else is the check's own
        // message.
        verdict = sqlite3_step(check) == SQLITE_ROW
                      ? reinterpret_cast<const char*>(sqlite3_column_text(check, 0))
                      : "no answer";
        sqlite3_finalize(check);
    }
    // Closes the handle in every path, including when the open failed.
    sqlite3_close(db);
    return verdict;
}

// Each transcript under its "==> name <==" header, a blank line between them; b.mp3 is absent
// because its task failed.
const std::string batch_stdout =
    "==> a.wav <==\nAlpha one.\nAlpha two.\n\n==> c.flac <==\nCharlie.\n";

} // namespace

TEST_F(CliTest, BatchWithAFailedMiddleFileGivesTheOthersInOrderAndNamesTheFailure) {
    // b.mp3 fails while a.wav and c.flac complete, so the run ends with status 1.
    script_three(true);
    const CliRun result = run({"a.wav", "b.mp3", "c.flac"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, batch_stdout);
    EXPECT_TRUE(contains(result.err,
                         "ruvasto-cli: b.mp3: the service could not transcribe it (task task-b)\n"))
        << result.err;
    // Two results fetched: the failed task is never asked for one.
    EXPECT_EQ(fake.requests_to("/getResult").size(), 2u);
}

TEST_F(CliTest, ParallelJobsKeepTheOrderGiven) {
    script_three(false);
    // The first result waits until the others have been asked for: one file
    // at a time would keep it waiting in vain.
    std::atomic<bool> others_first{false};
    // Runs on the fake's thread, so it reads others_first and the recorded requests while the
    // program is still running.
    fake.on("/getResult", [&](const RecordedRequest& request) {
        const std::string task = field(request, "task_id");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (task == "task-a" && !others_first && std::chrono::steady_clock::now() < deadline) {
            // The count includes task-a's own request, so 3 means b and c have asked too, which
            // only happens when the jobs run at once.
            others_first = fake.requests_to("/getResult").size() == 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The output below is still in the order the files were given, though a's result came
        // last.
        return result_reply({task == "task-a"   ? "Alpha."
                             : task == "task-b" ? "Bravo."
                                                : "Charlie."});
    });
    const CliRun result = run({"--jobs", "3", "a.wav", "b.mp3", "c.flac"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(others_first);
    EXPECT_EQ(result.out,
              "==> a.wav <==\nAlpha.\n\n==> b.mp3 <==\nBravo.\n\n==> c.flac <==\nCharlie.\n");
}

TEST_F(CliTest, OneFileGivesItsTranscriptAlone) {
    script_three(false);
    // Naming the default credentials file explicitly works the same as leaving it out.
    const CliRun result = run({"--credentials", "result.txt", "c.flac"});
    EXPECT_EQ(result.status, 0) << result.err;
    // A single file is written without the "==>" header.
    EXPECT_EQ(result.out, "Charlie.\n");
}

TEST_F(CliTest, EachFailureIsNamedInPlainWords) {
    struct Case {
        const char* endpoint;
        ScriptedReply reply;
        const char* words;
    };
    const Case cases[] = {
        {"/prepare", refused_reply(), "the service refused to create a task for it"},
        // A reply with no answer in it waits for the service: the blip table below has those.
        {"/prepare", {R"({"data":"x"})"}, "the service's reply was not what it should be"},
        {"/upload", refused_reply(), "the service refused a slice of the upload (task task-f)"},
        {"/getProgress", refused_reply(),
         "the service refused to tell the task's progress (task task-f)"},
        {"/getResult", refused_reply(),
         "the service refused to hand over the result (task task-f)"},
    };
    for (const Case& c : cases) {
        // Every file gets task-f, and the one endpoint under test is then given its failing reply.
        fake.script_whole_job("task-f", 0, {"Foxtrot."});
        fake.script(c.endpoint, {c.reply});
        const CliRun result = run({"a.wav", "c.flac"});
        // The test expects both a.wav and c.flac to fail with the same words, and nothing on
        // standard output.
        EXPECT_EQ(result.status, 1) << c.words;
        EXPECT_TRUE(contains(result.err, std::string("ruvasto-cli: a.wav: ") + c.words + "\n"))
            << result.err;
        EXPECT_TRUE(contains(result.err, std::string("ruvasto-cli: c.flac: ") + c.words + "\n"))
            << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(CliTest, HostileRepliesEndTheirFileAsTheirCauseAndTheNextFileCompletes) {
    struct Case {
        const char* endpoint;
        ScriptedReply reply;
        const char* words;
    };
    // A reply whose shape is wrong, including one buried too deep, is named this way.
    const char* const malformed = "the service's reply was not what it should be";
    // Results just past largest_result_text characters or most_result_sentences sentences are
    // refused as too large.
    const char* const too_large = "the service's answer is too large to show";
    const Case cases[] = {
        {"/prepare", ok_reply_with("task-a", deep), malformed},
        {"/upload", ok_reply_with("", deep), malformed},
        {"/merge", ok_reply_with("", deep), malformed},
        {"/getProgress", ok_reply_with(R"({"status":9})", deep), malformed},
        {"/getProgress", ok_reply(R"({"status":4,"x":)" + deep + "}"), malformed},
        {"/getResult", ok_reply_with("[]", deep), malformed},
        {"/getResult", result_reply({std::string(largest_result_text + 1, 'x')}), too_large},
        {"/getResult", result_reply(std::vector<std::string>(most_result_sentences + 1, "x")),
         too_large},
    };
    for (const Case& c : cases) {
        // Only a.wav's task meets the hostile reply; c.flac must still complete afterwards.
        script_hostile_for_first(fake, c.endpoint, c.reply);
        // --verbose makes the program log the replies too, and the file is still ended with its
        // cause rather than the run.
        const CliRun result = run({"--verbose", "a.wav", "c.flac"});
        EXPECT_EQ(result.status, 1) << c.endpoint << result.err;
        EXPECT_TRUE(contains(result.err, std::string("ruvasto-cli: a.wav: ") + c.words))
            << c.endpoint << result.err;
        EXPECT_EQ(result.out, "==> c.flac <==\nCharlie.\n") << c.endpoint;
    }
}

TEST_F(CliTest, FileNamesCannotSteerTheCommandLine) {
    FakeLfasr elsewhere;
    // A file name that reads as an --api option pointing at `elsewhere`; if the program took it as
    // one, that fake would see requests.
    const std::string api_name = "--api=127.0.0.1:" + std::to_string(elsewhere.port()) + "?.mp3";
    for (const std::string& name :
         {api_name, std::string("--credentials=x.mp3"), std::string("-b.wav")})
        std::ofstream(dir.path() / name) << "audio";
    // x.mp3 holds other credentials, so a name read as --credentials=x.mp3 would change the app_id
    // checked below.
    save_credentials(dir.path() / "x.mp3", {"intruder", "other-secret"});
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* said; // on standard error
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {{api_name, "a.wav"}, 2, "--api wants an address starting with http:// or https://", {}},
        {{"--", api_name, "a.wav"}, 0, "", {api_name, "a.wav"}},
        {{"--", "--credentials=x.mp3", "x.mp3"}, 0, "", {"--credentials=x.mp3", "x.mp3"}},
        {{"-", "a.wav"}, 2, "goes after '--'", {}},
        {{"a.wav", "-b.wav"},
         2,
         "unknown option -b.wav (a file whose name begins with '-' goes "
         "after '--')",
         {}},
        {{"a.wav", "--quiet", "c.flac", "--", "-b.wav"}, 0, "", {"a.wav", "c.flac", "-b.wav"}},
        {{"--api", "ftp://127.0.0.1:" + std::to_string(elsewhere.port()) + "/api", "a.wav"},
         2,
         "--api wants an address starting with http:// or https://",
         {}},
    };
    for (const Case& c : cases) {
        const std::string shown = ::testing::PrintToString(c.arguments);
        // A new fake per case, so each case's sent names are its own.
        FakeLfasr fresh;
        fresh.script_whole_job("task-n", 0, {"Words."});
        // Each case is about the command line alone, not what an earlier case left.
        std::vector<std::string> arguments = {"--api", fresh.api_root(), "--no-library"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CliRun result = run_cli(arguments, dir.path());
        EXPECT_EQ(result.status, c.status) << shown << result.err;
        EXPECT_TRUE(contains(result.err, c.said)) << shown << result.err;
        std::vector<std::string> sent;
        for (const RecordedRequest& request : fresh.requests_to("/prepare")) {
            sent.push_back(field(request, "file_name"));
            // Every preparation carries the fixture's app id, never the one in x.mp3.
            EXPECT_EQ(field(request, "app_id"), appid) << shown;
        }
        EXPECT_EQ(sent, c.sent) << shown;
    }
    // No case, whatever its file names, reached the other fake.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(CliTest, FoldersAndFifosAreNotRegularFilesAndAreNeverSent) {
    script_three(false);
    fs::create_directory(dir.path() / "folder.wav");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.wav").c_str(), 0600), 0);
    // A folder, a FIFO and a device are each named as not a regular file; only a.wav is prepared.
    const CliRun result = run({"folder.wav", "pipe.wav", "/dev/null", "a.wav"});
    EXPECT_EQ(result.status, 1) << result.err;
    for (const char* name : {"folder.wav", "pipe.wav", "/dev/null"})
        EXPECT_TRUE(
            contains(result.err, std::string("ruvasto-cli: ") + name + ": not a regular file\n"))
            << result.err;
    ASSERT_EQ(fake.requests_to("/prepare").size(), 1u);
    EXPECT_EQ(field(fake.requests_to("/prepare").front(), "file_name"), "a.wav");
}

TEST_F(CliTest, DeadlinesEndTheirFileAndTheNextFileCompletes) {
    // A completed-status reply sent slowly, so the call meets its lowered deadline.
    ScriptedReply drip = progress_reply(9);
    drip.drip = std::chrono::milliseconds(100);
    struct Case {
        ScriptedReply progress;
        const char* words;
    };
    // The first stalls every poll; the second keeps answering "working" until the program gives up
    // on the task.
    const Case cases[] = {
        {drip, "the service stopped answering (task task-a)\n"},
        {progress_reply(4),
         "the service has not finished it after a day of asking (task task-a)\n"},
    };
    for (const Case& c : cases) {
        script_hostile_for_first(fake, "/getProgress", c.progress);
        // In the program's own process, where the deadlines can be lowered.
        CliOptions options =
            parse_cli_options({"--api", fake.api_root(), "--quiet", (dir / "a.wav").string(),
                               (dir / "c.flac").string()});
        // A stalled call is a blip: each of them ends at the call's deadline.
        options.deadlines = {std::chrono::milliseconds(250), slowest_upload_bytes_per_second,
                             std::chrono::seconds(2), std::chrono::seconds(2)};
        // The wait between polls barely sleeps, so the whole polling schedule passes in
        // milliseconds.
        options.wait = [](std::chrono::seconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        ProgressDisplay display(ProgressMode::quiet, options.files);
        Batch batch(options, {appid, secret}, std::nullopt, display);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = batch.run();
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        // Files were given with absolute paths, so the message names them that way.
        EXPECT_TRUE(contains(err, (dir / "a.wav").string() + ": " + c.words)) << err;
        EXPECT_TRUE(contains(out, "Charlie.\n")) << out;
    }
}

TEST_F(CliTest, EachFormatFromTimedSentences) {
    struct Case {
        const char* format;
        const char* out;
    };
    const Case cases[] = {
        {"txt", "Alpha one.\nAlpha two.\n"},
        {"srt", "1\n00:00:00,000 --> 00:00:01,000\nAlpha one.\n\n"
                "2\n00:00:01,000 --> 00:00:02,000\nAlpha two.\n\n"},
        {"vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nAlpha one.\n\n"
                "00:00:01.000 --> 00:00:02.000\nAlpha two.\n\n"},
        {"json", R"({
  "file": "a.wav",
  "sentences": [
    {
      "bg": 0,
      "ed": 1000,
      "text": "Alpha one. "
    },
    {
      "bg": 1000,
      "ed": 2000,
      "text": "Alpha two."
    }
  ],
  "task_id": "task-a",
  "text": "Alpha one. Alpha two."
}
)"},
    };
    script_three(false);
    for (const Case& c : cases) {
        const CliRun result = run({"--format", c.format, "a.wav"});
        EXPECT_EQ(result.status, 0) << c.format << result.err;
        EXPECT_EQ(result.out, c.out) << c.format;
    }
}

TEST_F(CliTest, SubtitlesFailWithoutTimedSentences) {
    FakeJob untimed{"task-u", {}};
    // A result with no begin and end times, so only plain text can be made from it.
    untimed.result = ok_reply(R"([{"onebest":"No times here.","si":"0"}])");
    script_jobs(fake, {{"a.wav", untimed}});
    for (const char* format : {"srt", "vtt"}) {
        const CliRun result = run({"--format", format, "a.wav"});
        EXPECT_EQ(result.status, 1) << format;
        EXPECT_EQ(result.out, "") << format;
        EXPECT_TRUE(contains(result.err, "ruvasto-cli: a.wav: the result has no timed sentences"))
            << result.err;
    }
    // The plain-text format needs no times, so the same job succeeds without --format.
    const CliRun text = run({"a.wav"});
    EXPECT_EQ(text.out, "No times here.\n");
}

TEST_F(CliTest, OutLeavesAnExistingFileAloneUnlessForced) {
    script_three(false);
    fs::create_directory(dir.path() / "out");
    std::ofstream(dir.path() / "out" / "a.srt") << "keep me";

    // a.wav is skipped before any call because its output is already there; c.flac is still
    // transcribed and written.
    const CliRun kept = run({"--out", "out", "--format", "srt", "a.wav", "c.flac"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out, "");
    EXPECT_EQ(file_text(dir.path() / "out" / "a.srt"), "keep me");
    EXPECT_TRUE(contains(kept.err, "a.wav: out/a.srt is there already; --force replaces it"))
        << kept.err;
    EXPECT_EQ(file_text(dir.path() / "out" / "c.srt"),
              "1\n00:00:00,000 --> 00:00:01,000\nCharlie.\n\n");
    // The file left alone was never sent.
    ASSERT_EQ(fake.requests_to("/prepare").size(), 1u);
    EXPECT_EQ(field(fake.requests_to("/prepare").front(), "file_name"), "c.flac");

    // --force replaces the file and the run ends with 0.
    const CliRun forced = run({"--out", "out", "--force", "--format", "srt", "a.wav", "c.flac"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(file_text(dir.path() / "out" / "a.srt"),
              "1\n00:00:00,000 --> 00:00:01,000\nAlpha one.\n\n"
              "2\n00:00:01,000 --> 00:00:02,000\nAlpha two.\n\n");
    // Only .srt files remain, so no temporary file is left behind by the writing.
    for (const auto& entry : fs::directory_iterator(dir.path() / "out"))
        EXPECT_TRUE(entry.path().extension() == ".srt") << "left behind: " << entry.path();
}

TEST_F(CliTest, OutFolderThatCannotBeWrittenEndsBeforeAnyUpload) {
    script_three(false);
    std::ofstream(dir.path() / "plain-file") << "x";
    fs::create_directory(dir.path() / "locked");
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // A plain file, a missing folder and a folder the program cannot write into are each refused
    // with 2.
    std::vector<std::string> folders = {"plain-file", "missing", "/proc/self"};
    // Root passes permission checks, so the locked folder is tried only for other users.
    if (::geteuid() != 0) // root writes into any folder whatever its mode
        folders.push_back("locked");
    for (const std::string& folder : folders) {
        const CliRun result = run({"--out", folder, "a.wav", "b.mp3"});
        EXPECT_EQ(result.status, 2) << folder;
        EXPECT_TRUE(contains(result.err, "--out " + folder)) << result.err;
    }
    // The out folder is checked before the first request of any file.
    EXPECT_TRUE(fake.requests().empty());
    // Restores write access so the temporary folder can be removed.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

TEST_F(CliTest, UnusableCredentialsAreNamedInTheUsersTermsBeforeAnyCall) {
    struct Case {
        const char* what;
        const char* content; // nullptr: no file
        const char* said;
    };
    const char* const not_object =
        "it must be a JSON object with the texts \"appid\" and \"appsecret\"";
    const Case cases[] = {
        {"no file", nullptr, "the file is not there; save the app id and secret key"},
        {"not JSON", "appid=x", not_object},
        {"an array", R"(["x","y"])", not_object},
        {"only an app id", R"({"appid":"x"})", not_object},
        {"a number for a text", R"({"appid":"x","appsecret":5})", not_object},
        {"empty texts", R"({"appid":"","appsecret":""})",
         "its \"appid\" or \"appsecret\" is empty"},
    };
    script_three(false);
    for (const Case& c : cases) {
        // Each case starts from its own content, or from no file at all when content is null.
        fs::remove(dir.path() / "result.txt");
        if (c.content)
            std::ofstream(dir.path() / "result.txt") << c.content;
        const CliRun result = run({"a.wav"});
        EXPECT_EQ(result.status, 2) << c.what;
        EXPECT_TRUE(contains(result.err, std::string("ruvasto-cli: no usable credentials in "
                                                     "result.txt: ") +
                                             c.said))
            << c.what << ": " << result.err;
        // A credentials file named on the command line is looked up and named just as the default
        // one.
        const CliRun other = run({"--credentials", "elsewhere.json", "a.wav"});
        EXPECT_EQ(other.status, 2) << c.what;
        EXPECT_TRUE(contains(other.err, "elsewhere.json: the file is not there")) << other.err;
    }
    fs::remove(dir.path() / "result.txt");
    // A folder where the credentials file should be is named as such.
    fs::create_directory(dir.path() / "result.txt");
    const CliRun folder = run({"a.wav"});
    EXPECT_EQ(folder.status, 2);
    EXPECT_TRUE(contains(folder.err, "result.txt: the file cannot be read (it is a folder)"))
        << folder.err;
    fs::remove(dir.path() / "result.txt");
    if (::geteuid() != 0) { // root reads any file whatever its mode
        save_credentials(dir.path() / "result.txt", {appid, secret});
        // No permissions at all, so reading fails with the system's own words.
        fs::permissions(dir.path() / "result.txt", fs::perms::none);
        const CliRun locked = run({"a.wav"});
        EXPECT_EQ(locked.status, 2);
        EXPECT_TRUE(contains(locked.err, "result.txt: the file cannot be read (Permission denied)"))
            << locked.err;
    }
    // None of these runs made a single call.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CliTest, SecretNeverShowsEvenWithVerbose) {
    script_three(true);
    // Every kind of outcome at once: two completions, a failed task and a missing file.
    const CliRun result = run({"--verbose", "a.wav", "b.mp3", "c.flac", "missing.wav"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(contains(result.out, secret));
    EXPECT_FALSE(contains(result.err, secret));
    // The desktop program's log lines went to standard error, not into the transcripts.
    EXPECT_TRUE(contains(result.err, "/prepare success:")) << result.err;
    EXPECT_TRUE(contains(result.err, "task error: audio broken")) << result.err;
    EXPECT_EQ(result.out, batch_stdout);
    EXPECT_TRUE(contains(result.err, "ruvasto-cli: missing.wav: the file is not there"))
        << result.err;

    // Without --verbose none of those log lines appear on either stream.
    const CliRun plain = run({"a.wav"});
    EXPECT_FALSE(contains(plain.err, "/prepare")) << plain.err;
    EXPECT_FALSE(contains(plain.out, "/prepare")) << plain.out;
}

TEST_F(CliTest, PlainProgressLinesForAWholeJob) {
    // unfinished = 1 gives two polls: one "working", then done.
    script_jobs(fake, {{"a.wav", {"task-a", {"Alpha."}, false, 1}}});
    const CliRun result = run({"a.wav"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> expected = {
        "a.wav: preparing",
        "a.wav: uploading 0.0 MiB in 1 slice to task task-a",
        "a.wav: merging",
        "a.wav: processing",
        "a.wav: processing, poll 1: working, next poll in 10 s",
        "a.wav: processing, poll 2: working",
        "a.wav: fetching the result",
        "a.wav: done",
    };
    std::vector<std::string> lines;
    std::istringstream err(result.err);
    // A loaded machine may take a moment between the poll and its line.
    const std::regex countdown("next poll in 9 s$");
    // Each line is normalised so that a countdown that has already ticked once still matches.
    for (std::string line; std::getline(err, line);)
        lines.push_back(std::regex_replace(line, countdown, "next poll in 10 s"));
    EXPECT_EQ(lines, expected) << result.err;

    // --quiet leaves standard error empty; the transcript still goes to standard output.
    const CliRun quiet = run({"--quiet", "a.wav"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "Alpha.\n");
}

TEST_F(CliTest, LiveLineOnATerminal) {
    script_jobs(fake, {{"a.wav", {"task-a", {"Alpha."}, false, 1}}});
    // Standard error on a pseudo-terminal, so the program draws its live line instead of plain
    // lines.
    CliProcess process({"--api", fake.api_root(), "a.wav"}, dir.path(), ErrorStream::terminal);
    const CliRun result = process.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Alpha.\n");
    // Each redraw goes back up over the lines drawn before and clears them.
    EXPECT_TRUE(contains(result.err, "\033[1A\r\033[J")) << result.err;
    // The live line shows the poll state with a countdown in seconds.
    EXPECT_TRUE(std::regex_search(result.err, std::regex("a.wav  processing  working  next poll "
                                                         "in [0-9]+ s\n")))
        << result.err;
    EXPECT_TRUE(contains(result.err, "a.wav  uploading  0.0/0.0 MiB")) << result.err;
    // The live line is cleared before the final "done" line is written plainly.
    EXPECT_TRUE(contains(result.err, "\033[J" + std::string("a.wav: done\n"))) << result.err;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LT(line.size(), std::size_t(CliProcess::terminal_width) + 12) << line;
}

TEST_F(CliTest, ControlsFromTheServiceReachATerminalAsReplacementCharacters) {
    // Escape sequences, a bell and bidirectional marks in the progress description the service
    // sends.
    const std::string desc = "\033]0;owned\007\033[2J\u202Eevil\u2066";
    // The transcript carries a line feed, a tab, an escape sequence, a C1 control, DEL and a
    // carriage return.
    const std::string text = "line one\nline\ttwo \033]52;c;aGk=\007\u009B\x7f\r";
    fake.script_whole_job("task-a", 1, {text, "."});
    fake.script("/getProgress", {ok_reply(nlohmann::json{{"status", 4}, {"desc", desc}}.dump()),
                                 progress_reply(9)});
    // Both streams on the terminal, so the transcript itself passes through the same guard as the
    // progress text.
    CliProcess process({"--api", fake.api_root(), "--verbose", "a.wav"}, dir.path(),
                       ErrorStream::both_on_terminal);
    const CliRun result = process.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string& shown = result.err;
    // Each control or mark is expected to show as U+FFFD, the replacement character.
    const std::string fffd = "\uFFFD";
    for (const std::string& never :
         {std::string("\033]"), std::string("\007"), std::string("\033[2J"), std::string("\u202E"),
          std::string("\u2066"), std::string("\u009B"), std::string("\x7f")})
        EXPECT_FALSE(contains(shown, never)) << ::testing::PrintToString(never);
    // ESC, BEL and the bidirectional marks each become one U+FFFD; the printable rest stays.
    EXPECT_TRUE(contains(shown, fffd + "]0;owned" + fffd + fffd + "[2J" + fffd + "evil" + fffd))
        << shown;
    // The transcript keeps its tabs and its line feeds, one between sentences.
    EXPECT_TRUE(
        contains(shown, "line one line\ttwo " + fffd + "]52;c;aGk=" + fffd + fffd + fffd + "\n.\n"))
        << shown;

    fs::create_directory(dir.path() / "out");
    // The same job written with --out keeps the raw bytes, since no terminal interprets them.
    const CliRun to_file = run({"--out", "out", "a.wav"});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    // A file keeps every byte of the sentences, a sentence a line.
    EXPECT_EQ(file_text(dir.path() / "out" / "a.txt"),
              "line one line\ttwo \033]52;c;aGk=\007\u009B\x7f\n.\n");
}

TEST_F(CliTest, InterruptDuringPollingNamesTheTaskAndEndsWith130) {
    // a.wav stays "working" for up to 1000 polls, so it is still polling when interrupted.
    script_jobs(
        fake, {{"a.wav", {"task-a", {"Alpha."}, false, 1000}}, {"b.mp3", {"task-b", {"Bravo."}}}});
    CliProcess process({"--api", fake.api_root(), "a.wav", "b.mp3"}, dir.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the first poll, so the interrupt lands after the task exists.
    while (fake.requests_to("/getProgress").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(fake.requests_to("/getProgress").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // into the wait between polls
    const auto interrupted = std::chrono::steady_clock::now();
    process.interrupt();
    const CliRun result = process.wait();
    // Polls are ten seconds apart, so ending within three seconds means the interrupt cuts that
    // wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(3));
    // 130 is 128 plus SIGINT, the shell's status for a run ended by Ctrl+C.
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, "ruvasto-cli: interrupted\n")) << result.err;
    EXPECT_TRUE(contains(result.err, "ruvasto-cli: a.wav: interrupted; the service keeps task "
                                     "task-a\n"))
        << result.err;
    // With one job at a time b.mp3 never began and is named as not started.
    EXPECT_TRUE(contains(result.err, "ruvasto-cli: b.mp3: not started\n")) << result.err;
    // No poll follows the interrupt.
    EXPECT_EQ(fake.requests_to("/getProgress").size(), 1u);
}

TEST_F(CliTest, HelpVersionAndCommandLineMistakes) {
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--credentials FILE", "--api ROOT", "--out DIR", "--force", "--format FORMAT", "--jobs N",
          "--quiet", "--verbose", "--help", "--version", "Usage: ruvasto-cli [OPTIONS] FILE..."})
        EXPECT_TRUE(contains(help.out, option)) << option;
    const CliRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the program name and a three-part version number, then a line feed.
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(ruvasto-cli \d+\.\d+\.\d+\n)")))
        << version.out;

    // No file; an unknown option; an unknown format; zero jobs; --force without --out; --jobs with
    // no value.
    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{},
                                               {"--bogus", "a.wav"},
                                               {"--format", "doc", "a.wav"},
                                               {"--jobs", "0", "a.wav"},
                                               {"--force", "a.wav"},
                                               {"a.wav", "--jobs"}}) {
        const CliRun result = run(wrong);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(wrong);
        EXPECT_TRUE(contains(result.err, "try 'ruvasto-cli --help'")) << result.err;
        EXPECT_EQ(result.out, "");
    }
    fs::create_directory(dir.path() / "out");
    // a.wav and sub/a.mp3 would both become out/a.txt, so the run is refused before any request.
    const CliRun same = run({"--out", "out", "a.wav", "sub/a.mp3"});
    EXPECT_EQ(same.status, 2);
    EXPECT_TRUE(contains(same.err, "two files would both write out/a.txt")) << same.err;
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CliTest, AnInterruptKeepsEveryFinishedOutputAndTheRerunTakesUpTheRest) {
    // The first file is still polling when the two after it have finished.
    script_jobs(fake, {{"a.wav", {"task-a", {"Alpha."}, false, 1000}},
                       {"b.mp3", {"task-b", {"Bravo."}}},
                       {"c.flac", {"task-c", {"Charlie."}}}});
    const fs::path out = dir.path() / "out";
    // The same out folder serves both the interrupted run and the rerun.
    fs::create_directory(out);
    const std::vector<std::string> command = {"--jobs", "3",     "--out", "out",
                                              "a.wav",  "b.mp3", "c.flac"};
    std::vector<std::string> with_api = {"--api", fake.api_root()};
    with_api.insert(with_api.end(), command.begin(), command.end());
    CliProcess process(with_api, dir.path());
    // Waits until b and c are written and a is polling, which with three jobs is the state the
    // comment above describes.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(out / "b.txt") && fs::exists(out / "c.txt") &&
               calls_for(fake, "/getProgress", "task-a") > 0;
    }));
    process.interrupt();
    const CliRun interrupted = process.wait();
    EXPECT_EQ(interrupted.status, 130) << interrupted.err;
    EXPECT_EQ(file_text(out / "b.txt"), "Bravo.\n");
    EXPECT_EQ(file_text(out / "c.txt"), "Charlie.\n");
    EXPECT_TRUE(contains(interrupted.err, "a.wav: interrupted; the service keeps task task-a"))
        << interrupted.err;
    // Exactly b.txt and c.txt: a.wav's output was never started.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2) << "a partial file is left";

    // The calls that create or fill a task, to compare with after the rerun.
    const std::size_t sent = fake.requests_to("/prepare").size() +
                             fake.requests_to("/upload").size() + fake.requests_to("/merge").size();
    // Rescripted so a.wav now finishes at its first poll.
    script_jobs(fake, {{"a.wav", {"task-a", {"Alpha."}}},
                       {"b.mp3", {"task-b", {"Bravo."}}},
                       {"c.flac", {"task-c", {"Charlie."}}}});
    // The same command line, so the library finds the earlier jobs by their files.
    const CliRun rerun = run(command);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(file_text(out / "a.txt"), "Alpha.\n");
    EXPECT_TRUE(contains(rerun.err, "a.wav: taking up task task-a")) << rerun.err;
    EXPECT_TRUE(contains(rerun.err, "b.mp3: done, kept as it was")) << rerun.err;
    // Nothing prepared, uploaded or merged again; only the third file's task asked after.
    EXPECT_EQ(fake.requests_to("/prepare").size() + fake.requests_to("/upload").size() +
                  fake.requests_to("/merge").size(),
              sent);
    // a.wav's result fetched once: the task kept on the service was taken up and finished.
    EXPECT_EQ(calls_for(fake, "/getResult", "task-a"), 1u);
    // Three results in all: b and c from the first run, a from the rerun; the kept outputs were
    // not fetched again.
    EXPECT_EQ(fake.requests_to("/getResult").size(), 3u);
}

TEST_F(CliTest, AnInterruptWritesTheFinishedTranscriptsToStandardOutputInOrder) {
    script_jobs(
        fake, {{"a.wav", {"task-a", {"Alpha."}, false, 1000}}, {"b.mp3", {"task-b", {"Bravo."}}}});
    // Two jobs at once, so b finishes while a is still polling.
    CliProcess process({"--api", fake.api_root(), "--jobs", "2", "a.wav", "b.mp3"}, dir.path());
    ASSERT_TRUE(eventually([&] {
        return calls_for(fake, "/getResult", "task-b") > 0 &&
               calls_for(fake, "/getProgress", "task-a") > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // b's end reaches the board
    process.interrupt();
    const CliRun result = process.wait();
    EXPECT_EQ(result.status, 130);
    // Only b's transcript, under its header since two files were given.
    EXPECT_EQ(result.out, "==> b.mp3 <==\nBravo.\n");
    EXPECT_TRUE(contains(result.err, "a.wav: interrupted; the service keeps task task-a"))
        << result.err;
}

TEST_F(CliTest, ACompletedFileIsWrittenAgainFromTheLibraryWithoutACall) {
    script_three(false);
    const CliRun first = run({"a.wav", "c.flac"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::size_t calls = fake.requests().size();
    // The second run answers from the library: same output, not one request.
    const CliRun again = run({"a.wav", "c.flac"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(fake.requests().size(), calls);

    // Anew when asked, without a library, or when the file is no longer what it was.
    struct Case {
        std::vector<std::string> arguments;
        bool change_the_file;
    };
    const Case cases[] = {
        {{"--again", "a.wav"}, false}, {{"--no-library", "a.wav"}, false}, {{"a.wav"}, true}};
    std::size_t prepared = fake.requests_to("/prepare").size();
    for (const Case& c : cases) {
        if (c.change_the_file)
            std::ofstream(dir.path() / "a.wav", std::ios::app) << " and a little more";
        const CliRun result = run(c.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Alpha one.\nAlpha two.\n");
        EXPECT_EQ(fake.requests_to("/prepare").size(), ++prepared)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST_F(CliTest, SeveralFormatsAreWrittenFromOneTranscription) {
    script_three(false);
    fs::create_directory(dir.path() / "out");
    // Three formats from one task: one /prepare and one /getResult.
    const CliRun result = run({"--format", "txt,srt,json", "--out", "out", "a.wav"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fake.requests_to("/prepare").size(), 1u);
    EXPECT_EQ(fake.requests_to("/getResult").size(), 1u);
    EXPECT_EQ(file_text(dir.path() / "out" / "a.txt"), "Alpha one.\nAlpha two.\n");
    EXPECT_EQ(file_text(dir.path() / "out" / "a.srt"),
              "1\n00:00:00,000 --> 00:00:01,000\nAlpha one.\n\n"
              "2\n00:00:01,000 --> 00:00:02,000\nAlpha two.\n\n");
    const auto exported = nlohmann::json::parse(file_text(dir.path() / "out" / "a.json"));
    EXPECT_EQ(exported["sentences"].size(), 2u);

    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{"--format", "txt,srt", "a.wav"},
                                               {"--format", "txt,txt", "--out", "out", "a.wav"},
                                               {"--format", "txt,", "--out", "out", "a.wav"}}) {
        const CliRun refused = run(wrong);
        EXPECT_EQ(refused.status, 2) << ::testing::PrintToString(wrong);
    }
    // Refused command lines never reach the service.
    EXPECT_EQ(fake.requests_to("/prepare").size(), 1u);
}

TEST_F(CliTest, ListsShowsAndResumesTheLibrarysJobs) {
    script_three(true);
    // The result is not checked; only the jobs it leaves in the library matter.
    run({"a.wav", "b.mp3", "c.flac"});
    const std::size_t calls = fake.requests().size();
    // Tab-separated columns: id, date and time to the minute, full path, state, then duration.
    const std::string date = R"(\t\d{4}-\d\d-\d\d \d\d:\d\d\t)";
    const std::string folder = dir.path().string();
    const CliRun listed = run({"--list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 3u) << listed.out;
    // Newest first; the durations 00:01 and 00:02 match the end times of the sentences, and the
    // failed job shows its cause and no duration.
    const std::vector<std::string> expected = {"3" + date + folder + "/c.flac\tcompleted\t00:01",
                                               "2" + date + folder +
                                                   "/b.mp3\tfailed \\(task_failed\\)\t-",
                                               "1" + date + folder + "/a.wav\tcompleted\t00:02"};
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    // A search lists only job 1, whose transcript has "Alpha".
    const CliRun found = run({"--list", "alpha"});
    EXPECT_EQ(lines_of(found.out).size(), 1u) << found.out;
    EXPECT_EQ(found.out.substr(0, 2), "1\t");
    // A search that matches nothing prints nothing.
    EXPECT_EQ(run({"--list", "no such words"}).out, "");

    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"--show", "1"}, 0, "Alpha one.\nAlpha two.\n", ""},
        {{"--show", "3", "--format", "vtt"},
         0,
         "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nCharlie.\n\n",
         ""},
        {{"--show", "2"}, 1, "", "job 2 has no result: failed (task_failed)"},
        {{"--show", "99"}, 1, "", "no job 99 in ruvasto.db"},
        {{"--resume", "99"}, 1, "", "no job 99 in ruvasto.db"},
        {{"--show", "x"}, 2, "", "--show wants a job id"},
    };
    for (const Case& c : cases) {
        const CliRun result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.arguments) << result.err;
        EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.arguments);
        EXPECT_TRUE(contains(result.err, c.err)) << result.err;
    }
    // Listing and showing made no request to the service.
    EXPECT_EQ(fake.requests().size(), calls);
    fs::create_directory(dir.path() / "out");
    // Several formats are allowed with --out, written from the stored result.
    EXPECT_EQ(run({"--show", "1", "--format", "txt,srt", "--out", "out"}).status, 0);
    EXPECT_EQ(file_text(dir.path() / "out" / "a.txt"), "Alpha one.\nAlpha two.\n");
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "a.srt"));
}

TEST_F(CliTest, SeveralStoredJobsGoIntoOneFolderInEveryFormatWithTheRunsCorrections) {
    script_three(true);
    run({"a.wav", "b.mp3", "c.flac"});
    // A comment line, a CRLF line end and a blank line sit among the tab-separated pairs.
    std::ofstream(dir.path() / "fixes.tsv") << "# ours\nAlpha\tAlfa\r\n\nCharlie.\tCharly!\n";
    fs::create_directory(dir.path() / "out");
    const CliRun shown = run({"--show", "1", "3", "99", "--out", "out", "--format", "docx,md,srt",
                              "--corrections", "fixes.tsv", "--max-line", "5"});
    // Jobs 1 and 3 are written though 99 is unknown; the unknown id alone makes the status 1.
    EXPECT_EQ(shown.status, 1) << shown.err; // 99 is no job; the others are written
    EXPECT_TRUE(contains(shown.err, "no job 99 in ruvasto.db")) << shown.err;
    const std::string md = file_text(dir.path() / "out" / "a.md");
    EXPECT_TRUE(contains(md, "# a.wav\n\n")) << md;
    // The correction turned every "Alpha" into "Alfa".
    EXPECT_TRUE(contains(md, "\n**00:00:00** Alfa one. Alfa two.\n")) << md;
    EXPECT_TRUE(contains(file_text(dir.path() / "out" / "c.md"), "** Charly!\n"));
    // A .docx is a ZIP archive, so it starts with "PK".
    EXPECT_EQ(file_text(dir.path() / "out" / "a.docx").substr(0, 2), "PK");
    // Five characters a line: "Alfa one." is cut at its blank.
    EXPECT_EQ(file_text(dir.path() / "out" / "a.srt").substr(0, 42),
              "1\n00:00:00,000 --> 00:00:01,000\nAlfa\none.\n");
    // The .md files exist now, so writing them again without --force fails and leaves them as they
    // were.
    EXPECT_EQ(run({"--show", "1", "3", "--out", "out", "--format", "md"}).status, 1);
    EXPECT_TRUE(contains(file_text(dir.path() / "out" / "a.md"), "Alfa")) << "left alone";

    // Corrections apply to a fresh transcription as well as to a stored one.
    EXPECT_EQ(run({"--again", "--corrections", "fixes.tsv", "a.wav"}).out,
              "Alfa one.\nAlfa two.\n");
    // A line with no tab is an error that names the file and line, with exit 2.
    std::ofstream(dir.path() / "bad.tsv") << "Alpha\n";
    const CliRun bad = run({"--show", "1", "--corrections", "bad.tsv"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(contains(bad.err, "the corrections bad.tsv, line 1: wants wrong<TAB>right"))
        << bad.err;
    // A corrections file that is missing also ends with exit 2.
    EXPECT_EQ(run({"--show", "1", "--corrections", "none.tsv"}).status, 2);
}

TEST_F(CliTest, ShowsAJobWithItsCorrectionsAndItsSpeakersNames) {
    // Two sentences by speakers "1" and "2", times given as strings.
    const nlohmann::json sentences = nlohmann::json::array(
        {{{"bg", "0"}, {"ed", "1000"}, {"onebest", "Alpha one."}, {"speaker", "1"}},
         {{"bg", "1000"}, {"ed", "2000"}, {"onebest", "Alpha two."}, {"speaker", "2"}}});
    fake.script_whole_job("task-s", 0, {});
    fake.script("/getResult", {ok_reply(sentences.dump())});
    ASSERT_EQ(run({"a.wav"}).status, 0);
    {
        JobLibrary library(dir.path() / "ruvasto.db");
        // Names speaker "1" of job 1 and rewrites its sentence at index 1, the second one.
        ASSERT_TRUE(library.name_speaker(1, "1", "王老师"));
        ASSERT_TRUE(library.edit_sentence(1, 1, "Alpha 2."));
    }
    // A named speaker shows by name; speaker 2, left unnamed, shows under a numbered default
    // label.
    EXPECT_EQ(run({"--show", "1"}).out, "王老师：Alpha one.\n说话人 2：Alpha 2.\n");
    // WebVTT carries the speaker in a voice tag.
    EXPECT_TRUE(contains(run({"--show", "1", "--format", "vtt"}).out, "<v 王老师>Alpha one."));
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    // The search restarts one byte after each match, so overlapping matches count too.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

TEST_F(CliTest, BlipsAsManyAsAllowedAreRiddenThroughAndOneMoreEndsTheFileWithItsCause) {
    // Two slices, so that one is accepted before the fault meets the next.
    std::ofstream(dir / "long.wav", std::ios::binary)
        << std::string(static_cast<std::size_t>(lfasr::slice_bytes) + 100, 'l');
    const JobDeadlines quick{call_deadline_in_tests, std::int64_t{1} << 40, slice_grace_in_tests,
                             std::chrono::hours(1)};
    // Every phase with every kind of fault, each at the allowed count and one more.
    for (const Phase phase : {Phase::polling, Phase::result, Phase::slice})
        for (const Fault fault : {Fault::refused, Fault::reset, Fault::bad_gateway, Fault::stall})
            for (const bool too_many : {false, true}) {
                const int allowed =
                    phase == Phase::slice ? slice_blips_allowed : poll_blips_allowed;
                // e.g. with slice_blips_allowed faults the upload rides through; one more ends the
                // file.
                const int faults = allowed + (too_many ? 1 : 0);
                SCOPED_TRACE(std::string(phase_name(phase)) + ", " + fault_name(fault) + ", " +
                             std::to_string(faults) + " blips");
                FaultyService service(phase, fault, faults);
                const CliRun result = run_here({"long.wav"}, [&](CliOptions& options) {
                    options.api_root = service.fake.api_root();
                    options.deadlines = quick;
                    // --again keeps the library from reusing an earlier round's completed job.
                    options.again = true;
                    // Each wait goes to the service, so it counts the program's pauses.
                    options.wait = [&service](std::chrono::seconds) { service.waited(); };
                });
                // One preparation only: a blip never restarts the job.
                EXPECT_EQ(service.fake.requests_to("/prepare").size(), 1U);
                EXPECT_FALSE(service.sent_after_accepted());
                // Said once while it lasts, not once per try.
                EXPECT_EQ(occurrences(result.err, "long.wav: the service is not answering; "
                                                  "trying again at "),
                          1U)
                    << result.err;
                // One fault too many ends the file with the fault's own cause and status
                // exit_some_failed.
                if (too_many) {
                    EXPECT_EQ(result.status, exit_some_failed);
                    EXPECT_TRUE(
                        contains(result.err, "long.wav: " + failure_words(cause_today(fault)) +
                                                 " (task task-b)\n"))
                        << result.err;
                    EXPECT_EQ(result.out, "");
                } else {
                    // Within the allowance the file completes, and the program says the service
                    // answers again.
                    EXPECT_EQ(result.status, exit_completed) << result.err;
                    EXPECT_TRUE(contains(result.err, "long.wav: the service answers again\n"))
                        << result.err;
                    EXPECT_TRUE(contains(result.out, "here")) << result.out;
                }
            }
}

TEST_F(CliTest, AnUploadCutShortGoesOnOnItsTaskFromTheFirstSliceNotAccepted) {
    // Two slices plus 9 bytes makes three slices.
    std::ofstream(dir / "long.wav", std::ios::binary)
        << std::string(static_cast<std::size_t>(lfasr::slice_bytes) * 2 + 9, 'u');
    {
        // Journals a job that sent one of its three slices to task-u and then ended, unable to
        // reach the service.
        JobLibrary library(dir / default_library);
        const long long id =
            library.create_job((dir / "long.wav").string(), snapshot_of(dir / "long.wav"), 1);
        TransferProgress progress;
        progress.stage = TransferStage::uploading;
        progress.task_id = "task-u";
        progress.slices_sent = 1;
        progress.slices_total = 3;
        library.journal_progress(id, progress, false);
        library.journal_end(id, StoredOutcome::failed, FailureCause::service_unreachable, nullptr,
                            {}, 2);
    }
    // task-new is scripted but never used: no new task is prepared.
    fake.script_whole_job("task-new", 0, {"Went on."});
    const CliRun result = run({"long.wav"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Went on.\n");
    EXPECT_TRUE(contains(result.err, "long.wav: taking up task task-u, job 1, at slice 2"))
        << result.err;
    EXPECT_TRUE(fake.requests_to("/prepare").empty());
    const std::vector<RecordedRequest> uploads = fake.requests_to("/upload");
    ASSERT_EQ(uploads.size(), 2U);
    // The two uploads are the slices after the one journalled as sent, in order.
    EXPECT_EQ(slice_id_of(uploads[0]), "aaaaaaaaab");
    EXPECT_EQ(slice_id_of(uploads[1]), "aaaaaaaaac");
    // The resumed upload ends with one merge on its own task.
    EXPECT_EQ(calls_for(fake, "/merge", "task-u"), 1U);
}

TEST_F(CliTest, AJobThatLostTheServiceWhilePollingResumesItsOwnTask) {
    ScriptedReply hang_up;
    // The fake drops the connection instead of answering every poll.
    hang_up.hang_up = true;
    fake.script_whole_job("task-r", 0, {"Resumed."});
    fake.script("/getProgress", {hang_up});
    const CliRun lost = run_here({"a.wav"});
    EXPECT_EQ(lost.status, 1);
    EXPECT_TRUE(contains(lost.err, "could not be reached")) << lost.err;
    // As many polls as the allowance plus the one that ended the file.
    EXPECT_EQ(fake.requests_to("/getProgress").size(),
              static_cast<std::size_t>(poll_blips_allowed + 1));
    fake.script("/getProgress", {progress_reply(9)});
    // Resuming job 1 goes straight to polling task-r: no new preparation or upload.
    const CliRun resumed = run({"--resume", "1"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "Resumed.\n");
    EXPECT_EQ(fake.requests_to("/prepare").size(), 1u);
    EXPECT_EQ(fake.requests_to("/upload").size(), 1u);
    EXPECT_EQ(calls_for(fake, "/getResult", "task-r"), 1u);
    // The library lists job 1 as completed after the resume.
    EXPECT_TRUE(std::regex_search(run({"--list"}).out, std::regex("^1\t.*\tcompleted\t")));
}

TEST_F(CliTest, TheWindowAndTheCommandLineShareOneLibraryAtOnce) {
    // Each side has a service of its own, so that a job taken up by the wrong
    // side shows in the wrong service's log.
    FakeLfasr window_service;
    for (const char* name : {"d.wav", "e.wav"})
        std::ofstream(dir.path() / name) << "more audio for the window";
    script_jobs(window_service, {{"d.wav", {"task-d", {"Delta."}, false, 20}},
                                 {"e.wav", {"task-e", {"Echo."}, false, 1000}}});
    script_three(false);
    // The command line's jobs stay in processing a while, the window's poll quickly.
    fake.on("/getProgress", [](const RecordedRequest&) {
        ScriptedReply slow = progress_reply(9);
        slow.delay = std::chrono::milliseconds(1500);
        return slow;
    });
    CliProcess cli({"--api", fake.api_root(), "--jobs", "3", "a.wav", "b.mp3", "c.flac"},
                   dir.path());
    // All three command-line jobs are polling before either window job begins.
    ASSERT_TRUE(eventually([&] { return fake.requests_to("/getProgress").size() == 3; }));
    WindowDriver window(dir.path(), window_service.api_root(), dir.path() / "d.wav");
    WindowDriver long_job(dir.path(), window_service.api_root(), dir.path() / "e.wav");
    const CliRun cli_run = cli.wait();
    EXPECT_EQ(cli_run.status, 0) << cli_run.err;
    EXPECT_EQ(window.wait(), 0);
    // A file the window is transcribing right now is not the command line's to take up.
    ASSERT_TRUE(
        eventually([&] { return calls_for(window_service, "/getProgress", "task-e") > 0; }));
    // e.wav is still being transcribed by the window's driver, so the command line must not take
    // it up.
    const CliRun meanwhile = run({(dir.path() / "e.wav").string()});
    EXPECT_EQ(meanwhile.status, 1);
    EXPECT_TRUE(contains(meanwhile.err, "another program is transcribing it now")) << meanwhile.err;
    // The command line prepared only its own three files.
    EXPECT_EQ(fake.requests_to("/prepare").size(), 3u);
    // Every call the window's service saw was a preparation or named the window's own tasks.
    for (const RecordedRequest& request : window_service.requests())
        EXPECT_TRUE(field(request, "task_id").empty() || field(request, "task_id") == "task-d" ||
                    field(request, "task_id") == "task-e")
            << "the window took up " << field(request, "task_id");

    EXPECT_EQ(integrity_of(dir.path() / "ruvasto.db"), "ok");
    const std::vector<std::string> listed = lines_of(run({"--list"}).out);
    // Five jobs: three from the command line, d.wav completed, and e.wav not completed.
    EXPECT_EQ(listed.size(), 5u);
    std::size_t completed = 0;
    for (const std::string& line : listed)
        completed += contains(line, "\tcompleted\t") ? 1 : 0;
    EXPECT_EQ(completed, 4u) << ::testing::PrintToString(listed);
}

TEST_F(CliTest, ALibraryNotTheUsersOwnIsRefusedWithExit2UnlessThereIsNone) {
    fake.script_whole_job("task-own", 0, {"Own."});
    const fs::path library = dir.path() / "ruvasto.db";
    ASSERT_EQ(run({"a.wav"}).status, 0);
    // Group and others may now write the library file.
    ASSERT_EQ(::chmod(library.c_str(), 0666), 0);
    fs::create_directory(dir.path() / "watched");
    const std::size_t calls = fake.requests().size();
    // Transcribing, listing, showing, resuming and watching are each refused with 2 and pointed to
    // --no-library.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"a.wav"},
          {"--list"},
          {"--show", "1"},
          {"--resume", "1"},
          {"--watch", "watched", "--out", "transcripts"}}) {
        const CliRun refused = run(arguments);
        EXPECT_EQ(refused.status, 2) << ::testing::PrintToString(arguments) << refused.err;
        EXPECT_TRUE(contains(refused.err, "ruvasto.db may be written by other users, so it is not "
                                          "used; the jobs of this run are not kept"))
            << refused.err;
        EXPECT_TRUE(contains(refused.err, "--no-library")) << refused.err;
    }
    // Not one call was made by any refused run.
    EXPECT_EQ(fake.requests().size(), calls);
    // Without a library the same file is transcribed as usual.
    const CliRun without = run({"--no-library", "a.wav"});
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.out, "Own.\n");
}

TEST_F(CliTest, AResumedJobWhoseFileWasReplacedSendsNothing) {
    fake.script_whole_job("task-x", 0, {"Never."});
    // Refused, not hung up on: the command line waits out a preparation with no answer.
    fake.script("/prepare", {refused_reply()});
    // The refused preparation leaves job 1 failed, ready to be resumed.
    ASSERT_EQ(run({"a.wav"}).status, 1);
    const fs::path audio = dir.path() / "a.wav";
    fs::remove(audio);
    // A new file under the same name, with other content.
    std::ofstream(audio) << "another recording in its place";
    const std::size_t calls = fake.requests().size();
    const CliRun resumed = run({"--resume", "1"});
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_TRUE(contains(resumed.err, "the audio file was changed or replaced after it was queued"))
        << resumed.err;
    // The resume stops before any request, because the file no longer matches the queued job.
    EXPECT_EQ(fake.requests().size(), calls);
}
