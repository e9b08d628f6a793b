/*
 * Drives RequestApi through whole transcription jobs against FakeLfasr. The tests check the exact
 * sequence and bodies of its calls, how each scripted failure ends the job, the caps on reply
 * sizes, task-id validation, the progress reports given to an observer, and jobs whose audio file
 * changes mid-way. make_job injects a wait function that records each wait instead of sleeping, so
 * polling and retries run at once and their waits can be counted. Each test builds a fresh fake,
 * scripts its replies, and runs all_api_request and often finall_result with stdout captured. It
 * then compares the recorded requests, waits, log lines and reports with what it expects.
 */
#include "fake_lfasr.h"
#include "job_checks.h"
#include "signing.h"
#include "temp_folder.h"
#include "transer_api.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr const char* test_appid = "app-7";
// Holds characters that need escaping in a form body. The whole-job test checks that this text
// never appears in the log.
constexpr const char* test_secret = "s3cr3t-Key+/=";

// Owns a TempFolder, so the files it makes last as long as the ScratchDir itself.
class ScratchDir {
  public:
    // A file whose bytes follow a pattern, so a slice put in the wrong place shows.
    std::string file(const std::string& name, std::size_t size) const {
        // With i*7 alone, the bytes would repeat every 256 bytes. Adding i/4099 shifts the pattern
        // every 4099 bytes, so a slice sent from a wrong offset no longer matches. For example,
        // byte 4099 is (28693 + 1) & 0xff = 22.
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(folder_ / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
        return (folder_ / name).string();
    }

  private:
    TempFolder folder_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes. A missing file gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Compares the target of every descriptor link in /proc/self/fd with the canonical path. The path
// must still exist, since fs::canonical throws otherwise. The error_code overload turns a link
// that can't be read into an empty path, which matches nothing, instead of throwing.
bool is_open(const std::string& path) {
    const fs::path wanted = fs::canonical(path);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == wanted)
            return true;
    }
    return false;
}

// A job against the fake service whose waits between polls are recorded, not slept.
struct Job {
    // The wait lambda holds its own copy of this pointer, so the recorded waits stay reachable
    // through Job however the RequestApi is moved.
    std::shared_ptr<std::vector<std::chrono::seconds>> waits;
    RequestApi api;
};

Job make_job(const FakeLfasr& service, const std::string& path) {
    auto waits = std::make_shared<std::vector<std::chrono::seconds>>();
    return Job{waits, RequestApi(test_appid, test_secret, path, service.api_root(),
                                 [waits](std::chrono::seconds s) { waits->push_back(s); })};
}

// Drops a four-character prefix from each path, so "/api/upload" becomes "/upload".
std::vector<std::string> paths_of(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> paths;
    for (const RecordedRequest& request : requests)
        paths.push_back(request.path.substr(4));
    return paths;
}

// Returns the first matching field. "<absent>" makes a missing field differ from every real value,
// including an empty one.
std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return "<absent>";
}

// The signature as it must travel: "+", "/" and "=" percent-encoded.
std::string escaped_signa(const std::string& ts) {
    std::string escaped;
    for (const char c : make_signa(test_appid, test_secret, ts)) {
        if (c == '+')
            escaped += "%2B";
        else if (c == '/')
            escaped += "%2F";
        else if (c == '=')
            escaped += "%3D";
        else
            escaped.push_back(c);
    }
    return escaped;
}

// Each request carries its own timestamp, so the expected signature is rebuilt from the ts that
// request sent. The expected prefix order is app_id, signa, ts.
std::string signed_prefix(const RecordedRequest& request) {
    const std::string ts = field(request, "ts");
    return std::string("app_id=") + test_appid + "&signa=" + escaped_signa(ts) + "&ts=" + ts;
}

} // namespace

// The scripted job answers the first two progress polls as still working, so the job makes three
// /getProgress calls and two waits. There is no wait before the first poll, and one poll_interval
// before each later poll.
TEST(RequestApi, WholeJobSendsEveryCallWithExactBodiesOverOneConnection) {
    FakeLfasr service;
    service.script_whole_job("task-42", 2, {"第一句，", "second \"piece\"."});
    const ScratchDir dir;
    // Two and a half slices, so prepare must announce slice_num=3 and the last slice holds only
    // half a slice.
    const std::size_t size = file_piece_sice * 5 / 2;
    const std::string path = dir.file("speech 录音.wav", size);
    auto job = make_job(service, path);

    CaptureStdout();
    const JobOutcome outcome = job.api.all_api_request();
    const std::string transcript = job.api.finall_result(outcome.task_id);
    const std::string log = GetCapturedStdout();

    ASSERT_EQ(outcome.kind, JobOutcome::Kind::completed);
    EXPECT_EQ(outcome.task_id, "task-42");
    EXPECT_EQ(transcript, "第一句，second \"piece\".");

    const auto requests = service.requests();
    EXPECT_EQ(
        paths_of(requests),
        (std::vector<std::string>{"/prepare", "/upload", "/upload", "/upload", "/merge",
                                  "/getProgress", "/getProgress", "/getProgress", "/getResult"}));
    // All nine calls must reuse one connection to the fake.
    EXPECT_EQ(service.connections(), 1);
    EXPECT_EQ(*job.waits, (std::vector<std::chrono::seconds>{poll_interval, poll_interval}));

    // The space travels as "+", and the UTF-8 bytes of the non-ASCII name are percent-encoded.
    const std::string name = "speech+%E5%BD%95%E9%9F%B3.wav";
    EXPECT_EQ(requests[0].body, signed_prefix(requests[0]) + "&file_len=" + std::to_string(size) +
                                    "&file_name=" + name + "&slice_num=3");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[4].body, signed_prefix(requests[4]) + "&task_id=task-42&file_name=" + name);
    // Requests 5 and 8 are the first /getProgress and the /getResult. Both carry only the signed
    // prefix and the task id.
    for (const std::size_t i : {5u, 8u})
        EXPECT_EQ(requests[i].body, signed_prefix(requests[i]) + "&task_id=task-42");

    const std::string audio = read_file(path);
    // Consecutive slice ids, where only the last letter advances from one slice to the next.
    const char* slice_ids[] = {"aaaaaaaaaa", "aaaaaaaaab", "aaaaaaaaac"};
    for (std::size_t slice = 0; slice < 3; ++slice) {
        const RecordedRequest& upload = requests[1 + slice];
        const auto parts = parse_multipart(upload.headers.at("content-type"), upload.body);
        ASSERT_EQ(parts.size(), 6u);
        // The ts is taken from the third part, because each upload is signed with its own
        // timestamp.
        const std::string ts = parts[2].content;
        const std::pair<const char*, std::string> texts[] = {
            {"app_id", test_appid},
            {"signa", make_signa(test_appid, test_secret, ts)},
            {"ts", ts},
            {"task_id", "task-42"},
            {"slice_id", slice_ids[slice]}};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(
                parts[i].header_lines,
                std::vector<std::string>{std::string("Content-Disposition: form-data; name=\"") +
                                         texts[i].first + "\""});
            EXPECT_EQ(parts[i].content, texts[i].second);
        }
        EXPECT_EQ(parts[5].header_lines,
                  std::vector<std::string>{
                      "Content-Disposition: form-data; name=\"content\"; filename=\"content\""});
        // Slice k starts at k * file_piece_sice. substr clamps the last slice to the half slice
        // that remains.
        const std::size_t offset = slice * file_piece_sice;
        EXPECT_TRUE(parts[5].content == audio.substr(offset, file_piece_sice))
            << "slice " << slice + 1;
    }

    const std::string progress_data = R"({"desc":"working","status":4})";
    for (const std::string& line :
         {std::string("upload slice 1 success"), std::string("upload slice 3 success"),
          "The task task-42 is in processing, task status: " + progress_data,
          std::string("task task-42 finished"),
          std::string("/getResult success:第一句，second \"piece\".")})
        EXPECT_TRUE(has_line(log, line)) << line << "\n--- log ---\n" << log;
    // The prepare reply is logged as JSON after "success:".
    EXPECT_NE(log.find("/prepare success:{"), std::string::npos);
    // The secret may be used for signing but must never reach the log.
    EXPECT_EQ(log.find(test_secret), std::string::npos);
}

// With zero bytes, prepare announces slice_num 0 and no /upload is sent. Merge and a single
// progress poll still follow, with no wait.
TEST(RequestApi, EmptyFileSendsNoSliceAndStillMergesAndPolls) {
    FakeLfasr service;
    service.script_whole_job("t0", 0, {});
    const ScratchDir dir;
    auto job = make_job(service, dir.file("empty.mp3", 0));
    CaptureStdout();
    const JobOutcome outcome = job.api.all_api_request();
    GetCapturedStdout();
    EXPECT_EQ(outcome.kind, JobOutcome::Kind::completed);
    EXPECT_EQ(field(service.requests()[0], "slice_num"), "0");
    EXPECT_EQ(paths_of(service.requests()),
              (std::vector<std::string>{"/prepare", "/merge", "/getProgress"}));
    EXPECT_TRUE(job.waits->empty());
}

namespace {

// One scripted failure or edge case, together with how the job must end.
struct JobCase {
    const char* what;
    std::function<void(FakeLfasr&)> script;
    // Either an outcome, or nothing when the job must end with an error.
    std::optional<JobOutcome::Kind> outcome;
    // The expected request paths, in order, after paths_of strips the prefix.
    std::vector<std::string> calls;
    // How many times the injected wait function must be called. This counts both poll waits and
    // retry waits.
    std::size_t waits;
    // A line the log must contain, or nullptr when the log is not checked.
    const char* log_line;
};

// Each case runs on top of a whole job for task "t1" that finishes at its first poll. The audio
// file holds two slices plus 5 bytes, so three slices. The case's own script is applied after
// that, and its replies take the place of that endpoint's default ones.
const std::vector<JobCase>& job_cases() {
    static const std::vector<JobCase> cases = {
        {"a refused prepare fails the preparation",
         [](FakeLfasr& s) { s.script("/prepare", {refused_reply(26601, "bad signa")}); },
         JobOutcome::Kind::preparation_failed,
         {"/prepare"},
         0,
         R"(/prepare error:{"data":null,"err_no":26600,"failed":"bad signa","ok":26601})"},
        {"a refused second slice stops the upload with an error",
         [](FakeLfasr& s) {
             // The first slice is accepted and the second refused, so the third is never sent.
             s.script("/upload", {ok_reply(""), refused_reply()});
         },
         std::nullopt,
         {"/prepare", "/upload", "/upload"},
         0,
         "upload slice 1 success"},
        {"a refused merge is only logged and polling goes on",
         [](FakeLfasr& s) { s.script("/merge", {refused_reply()}); },
         JobOutcome::Kind::completed,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress"},
         0,
         nullptr},
        {"err_no 26605 counts as no error",
         [](FakeLfasr& s) {
             // Status 3 and then 9, both with err_no 26605: after one wait the task counts as
             // finished.
             s.script("/getProgress", {progress_reply(3, 26605), progress_reply(9, 26605)});
         },
         JobOutcome::Kind::completed,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress", "/getProgress"},
         1,
         nullptr},
        {"another err_no fails the task",
         [](FakeLfasr& s) {
             // The second poll carries err_no 26620 with a failed text. The job ends as
             // task_failed, and the log shows the failed text.
             s.script("/getProgress", {progress_reply(4), progress_reply(4, 26620, "不是音频")});
         },
         JobOutcome::Kind::task_failed,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress", "/getProgress"},
         1,
         "task error: 不是音频"},
        {"a refused progress call is an error",
         [](FakeLfasr& s) { s.script("/getProgress", {refused_reply()}); },
         std::nullopt,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress"},
         0,
         nullptr},
        {"a reply that is not JSON is an error",
         [](FakeLfasr& s) {
             // Constructs the reply from a body and a content type.
             s.script("/prepare", {ScriptedReply{"<html>busy</html>", "text/html"}});
         },
         std::nullopt,
         {"/prepare"},
         0,
         nullptr},
        {"a reply without ok is an error",
         [](FakeLfasr& s) { s.script("/merge", {ScriptedReply{R"({"data":"x"})"}}); },
         std::nullopt,
         {"/prepare", "/upload", "/upload", "/upload", "/merge"},
         0,
         nullptr},
        {"progress data that is not JSON is an error",
         [](FakeLfasr& s) { s.script("/getProgress", {ok_reply("status 9")}); },
         std::nullopt,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress"},
         0,
         nullptr},
        // The task's progress tells whether the merge went through.
        {"a merge closed without an answer is checked, not sent again to a merged task",
         [](FakeLfasr& s) {
             // The fourth member set to true makes the fake close the merge without answering. The
             // default progress reply then shows the merge went through, so no second /merge is
             // sent.
             s.script("/merge", {ScriptedReply{"", "", {}, true}});
         },
         JobOutcome::Kind::completed,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress", "/getProgress"},
         1,
         nullptr},
        {"a merge closed without an answer is sent again to a task still waiting for it",
         [](FakeLfasr& s) {
             // Progress status 1 after the unanswered merge leads to a second /merge. Status 9
             // then completes the job.
             s.script("/merge", {ScriptedReply{"", "", {}, true}, ok_reply("")});
             s.script("/getProgress", {progress_reply(1), progress_reply(9)});
         },
         JobOutcome::Kind::completed,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress", "/merge",
          "/getProgress"},
         1,
         nullptr},
        {"progress data without a status is an error",
         [](FakeLfasr& s) { s.script("/getProgress", {ok_reply(R"({"desc":"x"})")}); },
         std::nullopt,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress"},
         0,
         nullptr},
        {"a task error without a failed text is an error",
         [](FakeLfasr& s) {
             // err_no 1 without a failed field cannot be reported as a task error, so the job
             // throws instead.
             s.script("/getProgress",
                      {ScriptedReply{R"({"ok":0,"err_no":1,"data":"{\"status\":4}"})"}});
         },
         std::nullopt,
         {"/prepare", "/upload", "/upload", "/upload", "/merge", "/getProgress"},
         0,
         nullptr},
        // Sent again with its own id after 2, 4 and 8 s; the service takes a slice it has once.
        {"a slice closed without an answer is sent three times more, then ends the job",
         [](FakeLfasr& s) {
             // Slice 1 is accepted, and every later upload is closed unanswered. Slice 2 goes out
             // once and then three retries, each preceded by a recorded wait (2, 4 and 8 s). After
             // that the job throws.
             s.script("/upload", {ok_reply(""), ScriptedReply{"", "", {}, true}});
         },
         std::nullopt,
         {"/prepare", "/upload", "/upload", "/upload", "/upload", "/upload"},
         3,
         nullptr},
    };
    return cases;
}

} // namespace

// The optional outcome is left empty when all_api_request throws, so cases expecting an error
// compare equal to std::nullopt.
TEST(RequestApi, EndsEachScriptedJobAsItShould) {
    const ScratchDir dir;
    const std::string path = dir.file("three.opus", file_piece_sice * 2 + 5);
    for (const JobCase& c : job_cases()) {
        SCOPED_TRACE(c.what);
        FakeLfasr service;
        service.script_whole_job("t1", 0, {"x"});
        c.script(service);
        auto job = make_job(service, path);

        CaptureStdout();
        std::optional<JobOutcome::Kind> outcome;
        try {
            outcome = job.api.all_api_request().kind;
        } catch (const std::runtime_error&) {
        }
        const std::string log = GetCapturedStdout();

        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(paths_of(service.requests()), c.calls);
        EXPECT_EQ(job.waits->size(), c.waits);
        // On every path, success or error, the audio file must be closed by the time the call
        // returns.
        EXPECT_FALSE(is_open(path)) << "the audio file was left open";
        if (c.log_line != nullptr) {
            EXPECT_TRUE(has_line(log, c.log_line)) << log;
        }
    }
}

// The fake is destroyed at the end of this block, so its port is closed before the job starts. The
// observer's last cause must say the service was unreachable.
TEST(RequestApi, ClosedPortIsATransportErrorOfAnUnreachableService) {
    int port = 0;
    {
        const FakeLfasr gone;
        port = gone.port();
    }
    const ScratchDir dir;
    RequestApi api(test_appid, test_secret, dir.file("a.m4a", 10),
                   "http://127.0.0.1:" + std::to_string(port) + "/api",
                   [](std::chrono::seconds) {});
    FailureCause cause = FailureCause::none;
    api.set_observer([&cause](const TransferProgress& progress) { cause = progress.cause; });
    EXPECT_THROW(api.all_api_request(), std::runtime_error);
    EXPECT_EQ(cause, FailureCause::service_unreachable);
}

// The file is removed during the first poll. The job must throw before a second poll, so the file
// must be checked while polling.
TEST(RequestApi, AudioFileDeletedWhilePollingEndsTheJob) {
    FakeLfasr service;
    service.script_whole_job("t2", 3, {"x"});
    const ScratchDir dir;
    const std::string path = dir.file("gone.wav", 100);
    service.on("/getProgress", [&path](const RecordedRequest&) {
        fs::remove(path);
        return progress_reply(4);
    });
    auto job = make_job(service, path);
    CaptureStdout();
    EXPECT_THROW(job.api.all_api_request(), std::runtime_error);
    GetCapturedStdout();
    EXPECT_EQ(service.requests_to("/getProgress").size(), 1u);
}

// A refused result call is logged with its error JSON and returns a fixed failure text instead of
// throwing.
TEST(RequestApi, RefusedResultCallGivesTheFailureText) {
    FakeLfasr service;
    service.script("/getResult", {refused_reply(-1, "not ready")});
    const ScratchDir dir;
    auto job = make_job(service, dir.file("a.wav", 1));
    CaptureStdout();
    EXPECT_EQ(job.api.finall_result("t3"), "音频文件解析错误");
    const std::string log = GetCapturedStdout();
    EXPECT_TRUE(has_line(
        log, R"(/getResult error:{"data":null,"err_no":26600,"failed":"not ready","ok":-1})"))
        << log;
}

// The four bytes take the place of the 11-character placeholder inside the JSON body. With charset
// GBK declared in the content type, the transcript must come back as utf8_text.
TEST(RequestApi, ResultRepliesAreReadInTheirDeclaredCharset) {
    FakeLfasr service;
    ScriptedReply gbk = result_reply({"PLACEHOLDER"});
    const std::string utf8_text = "你好";
    gbk.body.replace(gbk.body.find("PLACEHOLDER"), 11, "\xC4\xE3\xBA\xC3");
    gbk.content_type = "application/json; charset=GBK";
    service.script("/getResult", {gbk});
    const ScratchDir dir;
    auto job = make_job(service, dir.file("a.wav", 1));
    CaptureStdout();
    EXPECT_EQ(job.api.finall_result("t4"), utf8_text);
    GetCapturedStdout();
}

// data is a JSON array, not a string, so finall_result throws.
TEST(RequestApi, ResultDataThatIsNotATextIsAnError) {
    FakeLfasr service;
    service.script("/getResult", {ScriptedReply{R"({"ok":0,"data":[1,2]})"}});
    const ScratchDir dir;
    auto job = make_job(service, dir.file("a.wav", 1));
    EXPECT_THROW(job.api.finall_result("t5"), std::runtime_error);
}

// After the first upload, the two-slice file shrinks to 5 bytes. The second slice can't be read,
// so the job throws before any merge and closes the file.
TEST(RequestApi, AudioFileThatShrinksDuringTheUploadEndsTheJob) {
    FakeLfasr service;
    service.script_whole_job("t6", 0, {"x"});
    const ScratchDir dir;
    const std::string path = dir.file("shrinking.wav", file_piece_sice * 2);
    service.on("/upload", [&path](const RecordedRequest&) {
        fs::resize_file(path, 5);
        return ok_reply("");
    });
    auto job = make_job(service, path);
    CaptureStdout();
    EXPECT_THROW(job.api.all_api_request(), std::runtime_error);
    GetCapturedStdout();
    EXPECT_EQ(service.requests_to("/merge").size(), 0u);
    EXPECT_FALSE(is_open(path));
}

namespace {

// The text of the error a call ended with, or "" when it ended normally.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A 64 KiB body marked endless, so the fake keeps sending it.
ScriptedReply endless_reply() {
    ScriptedReply reply{std::string(64 * 1024, 'x')};
    reply.endless = true;
    return reply;
}

} // namespace

// Each oversized reply must end the job with an error naming "reply too large", with no further
// calls. A 2 MiB task id is 2 << 20 = 2097152 bytes, so the cap for this call lies below that. The
// 10-byte file makes a single upload.
TEST(RequestApi, RepliesPastTheirCapEndTheJobAsTooLarge) {
    const struct {
        const char* what;
        const char* endpoint;
        ScriptedReply reply;
        std::vector<std::string> calls;
    } cases[] = {
        {"an endless prepare reply", "/prepare", endless_reply(), {"/prepare"}},
        {"a 2 MiB task id", "/prepare", ok_reply(std::string(2 << 20, 'a')), {"/prepare"}},
        {"an endless progress reply",
         "/getProgress",
         endless_reply(),
         {"/prepare", "/upload", "/merge", "/getProgress"}},
    };
    const ScratchDir dir;
    const std::string path = dir.file("a.wav", 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLfasr service;
        service.script_whole_job("t7", 0, {"x"});
        service.script(c.endpoint, {c.reply});
        auto job = make_job(service, path);
        CaptureStdout();
        const std::string error = error_of([&job] { job.api.all_api_request(); });
        GetCapturedStdout();
        EXPECT_NE(error.find("reply too large"), std::string::npos) << error;
        EXPECT_EQ(paths_of(service.requests()), c.calls);
    }
}

// The result text is one byte past largest_call_reply, and "z" is appended to it. The transcript
// must still be returned whole, so /getResult has a larger cap than the other calls.
TEST(RequestApi, ResultRepliesMayPassTheCapOfOtherCalls) {
    FakeLfasr service;
    const std::string long_text(largest_call_reply + 1, 'y');
    service.script("/getResult", {result_reply({long_text, "z"})});
    const ScratchDir dir;
    auto job = make_job(service, dir.file("a.wav", 1));
    CaptureStdout();
    const std::string transcript = job.api.finall_result("t8");
    GetCapturedStdout();
    EXPECT_EQ(transcript, long_text + "z");
}

// longest_task_id characters are accepted and one more is rejected. Newline, tab, NUL and DEL are
// rejected. Non-ASCII and URL-special characters are accepted and must reach /merge unchanged.
TEST(RequestApi, TaskIdsTooLongOrWithControlCharactersAreMalformed) {
    const struct {
        std::string task_id;
        bool malformed;
    } cases[] = {
        {std::string(longest_task_id, 'a'), false},
        {std::string(longest_task_id + 1, 'a'), true},
        {"t\n1", true},
        {"t\t1", true},
        {std::string("t\0001", 3), true},
        {"t\x7f", true},
        {"任务 /?&=%+", false},
    };
    const ScratchDir dir;
    const std::string path = dir.file("a.wav", 10);
    for (const auto& c : cases) {
        // Only the first 20 characters go into the trace, to keep it short for the long ids.
        SCOPED_TRACE(c.task_id.substr(0, 20));
        FakeLfasr service;
        service.script_whole_job(c.task_id, 0, {"x"});
        auto job = make_job(service, path);
        CaptureStdout();
        const std::string error = error_of([&job] { job.api.all_api_request(); });
        GetCapturedStdout();
        if (c.malformed) {
            EXPECT_NE(error.find("malformed"), std::string::npos) << error;
            // A malformed id is rejected as soon as prepare returns it, so nothing else is sent.
            EXPECT_EQ(paths_of(service.requests()), std::vector<std::string>{"/prepare"});
        } else {
            EXPECT_EQ(error, "");
            ASSERT_EQ(service.requests_to("/merge").size(), 1u);
            EXPECT_EQ(field(service.requests_to("/merge")[0], "task_id"), c.task_id);
        }
    }
}

namespace {

// Every report a job gives, as it was at that moment.
struct Reports {
    // Copies of each report, kept in the order they arrived.
    std::vector<TransferProgress> seen;

    // The lambda keeps a pointer to this Reports, so it must outlive any call that reports through
    // it.
    ProgressObserver observer() {
        return [this](const TransferProgress& progress) { seen.push_back(progress); };
    }
    // Merges runs of the same stage. For example, preparing, preparing, uploading becomes
    // preparing, uploading. A stage that comes back after another stage appears again.
    std::vector<TransferStage> stages() const {
        std::vector<TransferStage> stages;
        for (const TransferProgress& report : seen)
            if (stages.empty() || stages.back() != report.stage)
                stages.push_back(report.stage);
        return stages;
    }
    std::vector<TransferProgress> in(TransferStage stage) const {
        std::vector<TransferProgress> matching;
        for (const TransferProgress& report : seen)
            if (report.stage == stage)
                matching.push_back(report);
        return matching;
    }
};

} // namespace

// pace_reads slows how fast the fake reads requests, so each slice spans several report intervals.
// Reports must then occur part-way through a slice.
TEST(RequestApiObserver, HearsEveryStepOfAWholeJobInOrder) {
    FakeLfasr service;
    service.script_whole_job("task-42", 2, {"一", "二"});
    // Slow enough that a slice takes several report intervals to go out.
    service.pace_reads(std::chrono::milliseconds(2));
    const ScratchDir dir;
    const std::int64_t size = file_piece_sice * 5 / 2;
    auto job = make_job(service, dir.file("observed.wav", static_cast<std::size_t>(size)));
    Reports reports;
    job.api.set_observer(reports.observer());

    CaptureStdout();
    const auto started = std::chrono::system_clock::now();
    const JobOutcome outcome = job.api.all_api_request();
    job.api.finall_result(outcome.task_id);
    GetCapturedStdout();

    using S = TransferStage;
    EXPECT_EQ(reports.stages(), (std::vector<S>{S::preparing, S::uploading, S::merging,
                                                S::processing, S::fetching, S::ended}));
    // The task id is still empty at the first report, since prepare has not answered yet.
    EXPECT_TRUE(reports.seen.front().task_id.empty());
    std::int64_t bytes = 0;
    std::int64_t slices = 0;
    bool within_a_slice = false;
    for (const TransferProgress& report : reports.seen) {
        EXPECT_EQ(report.bytes_total, size);
        EXPECT_GE(report.bytes_sent, bytes);
        EXPECT_GE(report.slices_sent, slices);
        bytes = report.bytes_sent;
        slices = report.slices_sent;
        // A report in the middle of a slice has bytes_sent neither on a slice boundary nor at the
        // end of the file. For example, half of file_piece_sice.
        within_a_slice |= bytes % file_piece_sice != 0 && bytes != size;
        if (report.stage != S::preparing) {
            EXPECT_EQ(report.task_id, "task-42");
        }
        // slices_total is only required to be 3 from the uploading stage on, since prepare fixes
        // it.
        if (report.stage >= S::uploading) {
            EXPECT_EQ(report.slices_total, 3);
        }
        EXPECT_EQ(report.cause, FailureCause::none);
    }
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(slices, 3);
    EXPECT_TRUE(within_a_slice) << "no report while a slice was going out";

    // One processing report comes before the first poll, and one after each of the three poll
    // replies. polls counts the replies, and the first report has no service data yet.
    const auto polling = reports.in(S::processing);
    ASSERT_EQ(polling.size(), 4u);
    for (int poll = 0; poll < 4; ++poll) {
        EXPECT_EQ(polling[poll].polls, poll);
        EXPECT_EQ(polling[poll].service.is_null(), poll == 0);
    }
    EXPECT_EQ(polling[1].service, (nlohmann::json{{"status", 4}, {"desc", "working"}}));
    EXPECT_EQ(polling[3].service["status"], 9);
    ASSERT_TRUE(polling[0].next_poll && polling[1].next_poll && polling[2].next_poll);
    // The first poll is due at once, so its time lies well within 5 seconds of the start. The
    // second poll is due at least poll_interval later.
    EXPECT_LT(*polling[0].next_poll - started, std::chrono::seconds(5));
    EXPECT_GE(*polling[1].next_poll - started, poll_interval);
    // The reply with status 9 ends polling, so no next poll is scheduled.
    EXPECT_FALSE(polling[3].next_poll);
    EXPECT_FALSE(reports.seen.back().next_poll);
    EXPECT_EQ(reports.seen.back().polls, 3);
    // result_data holds the data member of the /getResult reply.
    EXPECT_EQ(job.api.result_data(),
              nlohmann::json::parse(result_reply({"一", "二"}).body)["data"]);
}

namespace {

// One way a job can end, with the cause the last report must carry.
struct CauseCase {
    const char* what;
    std::function<void(FakeLfasr&, const std::string& path)> script;
    FailureCause cause;
    bool fetch_result = false; // the job completes and its result call is the point
};

// A reply whose only effect is that the fake hangs up.
ScriptedReply hang_up() {
    ScriptedReply reply;
    reply.hang_up = true;
    return reply;
}

// Each case runs with a file of one slice plus 5 bytes (two slices), a whole job that finishes at
// the second poll, and one-second limits. The script receives the audio path so it can remove or
// resize the file.
const std::vector<CauseCase>& cause_cases() {
    using C = FailureCause;
    static const std::vector<CauseCase> cases = {
        {"no audio file when the job starts",
         [](FakeLfasr&, const std::string& path) { fs::remove(path); }, C::missing_file},
        {"a refused prepare",
         [](FakeLfasr& s, const std::string&) { s.script("/prepare", {refused_reply()}); },
         C::prepare_refused},
        {"a refused slice",
         [](FakeLfasr& s, const std::string&) {
             s.script("/upload", {ok_reply(""), refused_reply()});
         },
         C::slice_refused},
        {"a refused progress call",
         [](FakeLfasr& s, const std::string&) { s.script("/getProgress", {refused_reply()}); },
         C::progress_refused},
        {"a task error",
         [](FakeLfasr& s, const std::string&) {
             s.script("/getProgress", {progress_reply(4, 26620, "不是音频")});
         },
         C::task_failed},
        {"a refused result call",
         [](FakeLfasr& s, const std::string&) { s.script("/getResult", {refused_reply()}); },
         C::result_refused, true},
        {"a service that hangs up on the preparation",
         [](FakeLfasr& s, const std::string&) { s.script("/prepare", {hang_up()}); },
         C::service_unreachable},
        {"a result call that is hung up on every time",
         [](FakeLfasr& s, const std::string&) { s.script("/getResult", {hang_up()}); },
         C::service_unreachable, true},
        {"an answer to the preparation that never comes",
         [](FakeLfasr& s, const std::string&) {
             // 12 seconds against a one-second stall limit, so the prepare call stalls.
             ScriptedReply late = ok_reply("t1");
             late.delay = std::chrono::seconds(12); // past libcurl's averaged stall
             s.script("/prepare", {late});
         },
         C::stalled},
        {"a reply that is not JSON",
         [](FakeLfasr& s, const std::string&) { s.script("/prepare", {{"<html>busy</html>"}}); },
         C::reply_malformed},
        {"a reply without ok",
         [](FakeLfasr& s, const std::string&) { s.script("/merge", {{R"({"data":"x"})"}}); },
         C::reply_malformed},
        {"progress data without a status",
         [](FakeLfasr& s, const std::string&) {
             s.script("/getProgress", {ok_reply(R"({"desc":"x"})")});
         },
         C::reply_malformed},
        {"result data that is not a text",
         [](FakeLfasr& s, const std::string&) {
             s.script("/getResult", {{R"({"ok":0,"data":[1]})"}});
         },
         C::reply_malformed, true},
        {"an audio file gone while polling",
         [](FakeLfasr& s, const std::string& path) {
             // The lambda captures path by value, because this table outlives every test that uses
             // it.
             s.on("/getProgress", [path](const RecordedRequest&) {
                 fs::remove(path);
                 return progress_reply(4);
             });
         },
         C::file_unreadable},
        {"an audio file that shrinks during the upload",
         [](FakeLfasr& s, const std::string& path) {
             s.on("/upload", [path](const RecordedRequest&) {
                 fs::resize_file(path, 5);
                 return ok_reply("");
             });
         },
         C::file_unreadable},
    };
    return cases;
}

} // namespace

// dir.file rewrites cause.wav for each case, so a file removed or shrunk by an earlier case is
// back in full. The job must end with exactly one ended report, and that report must be the last,
// carrying the case's cause. Causes are compared by name so that a failure prints something
// readable.
TEST(RequestApiObserver, LastReportEndsTheJobWithItsCause) {
    const ScratchDir dir;
    for (const CauseCase& c : cause_cases()) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("cause.wav", file_piece_sice + 5);
        FakeLfasr service;
        service.script_whole_job("t1", 1, {"x"});
        c.script(service, path);
        RequestApi api(
            test_appid, test_secret, path, service.api_root(), [](std::chrono::seconds) {},
            HttpLimits{std::chrono::seconds(1), std::chrono::seconds(1)});
        Reports reports;
        api.set_observer(reports.observer());

        CaptureStdout();
        try {
            const JobOutcome outcome = api.all_api_request();
            // The result call only runs for cases about it, and only when the job completed.
            if (outcome.kind == JobOutcome::Kind::completed && c.fetch_result)
                api.finall_result(outcome.task_id);
        } catch (const std::runtime_error&) {
        }
        GetCapturedStdout();

        ASSERT_FALSE(reports.seen.empty());
        EXPECT_EQ(cause_name(reports.seen.back().cause), std::string(cause_name(c.cause)));
        EXPECT_EQ(reports.seen.back().stage, TransferStage::ended);
        EXPECT_EQ(reports.in(TransferStage::ended).size(), 1u);
    }
}

TEST(TransferProgress, NamesEveryStageAndCause) {
    using S = TransferStage;
    const std::vector<std::pair<S, std::string>> stages{
        {S::preparing, "preparing"},   {S::uploading, "uploading"}, {S::merging, "merging"},
        {S::processing, "processing"}, {S::fetching, "fetching"},   {S::ended, "ended"}};
    for (const auto& [stage, name] : stages)
        EXPECT_EQ(stage_name(stage), name);
    using C = FailureCause;
    // none has an empty name. Every other cause is named as its enumerator.
    const std::vector<std::pair<C, std::string>> causes{
        {C::none, ""},
        {C::missing_credentials, "missing_credentials"},
        {C::missing_file, "missing_file"},
        {C::prepare_refused, "prepare_refused"},
        {C::slice_refused, "slice_refused"},
        {C::progress_refused, "progress_refused"},
        {C::task_failed, "task_failed"},
        {C::result_refused, "result_refused"},
        {C::service_unreachable, "service_unreachable"},
        {C::stalled, "stalled"},
        {C::reply_malformed, "reply_malformed"},
        {C::file_unreadable, "file_unreadable"},
        {C::service_too_slow, "service_too_slow"},
        {C::result_too_large, "result_too_large"}};
    for (const auto& [cause, name] : causes)
        EXPECT_EQ(cause_name(cause), name);
}

TEST(RequestApi, ProgressStatusThatIsNotANumberIsAMalformedReply) {
    const ScratchDir dir;
    const std::string path = dir.file("status.wav", 10);
    // A string, null, a boolean, an array or an object is not a numeric status. Each must end the
    // job as reply_malformed after the first poll, with no wait and no processing or finished log
    // line.
    for (const char* status : {R"("9")", R"("finished")", "null", "true", "[9]", R"({"code":9})"}) {
        SCOPED_TRACE(status);
        FakeLfasr service;
        service.script_whole_job("t9", 0, {"x"});
        service.script("/getProgress", {ok_reply(std::string(R"({"status":)") + status + "}")});
        auto job = make_job(service, path);
        Reports reports;
        job.api.set_observer(reports.observer());

        CaptureStdout();
        EXPECT_THROW(job.api.all_api_request(), std::runtime_error);
        const std::string log = GetCapturedStdout();

        EXPECT_EQ(service.requests_to("/getProgress").size(), 1u);
        EXPECT_TRUE(job.waits->empty());
        EXPECT_FALSE(has_line(log, "task t9 finished")) << log;
        EXPECT_EQ(log.find("The task t9 is in processing"), std::string::npos) << log;
        ASSERT_FALSE(reports.seen.empty());
        EXPECT_EQ(reports.seen.back().cause, FailureCause::reply_malformed);
    }
}

namespace {

// Joins the content part of each upload that has all six parts, in the order the uploads were
// recorded.
std::string sent_bytes(const FakeLfasr& service) {
    std::string bytes;
    for (const RecordedRequest& upload : service.requests_to("/upload")) {
        const auto parts = parse_multipart(upload.headers.at("content-type"), upload.body);
        if (parts.size() == 6)
            bytes += parts[5].content;
    }
    return bytes;
}

} // namespace

// The service was told file_len and slice_num at the preparation: the bytes
// appended later belong to no slice, so the service gets the file it was told of.
TEST(RequestApi, AudioFileThatGrowsDuringTheJobIsSentAsThePreparationAnnouncedIt) {
    // The file is 1.5 slices, so two slices. A whole slice is appended either while prepare is
    // answered or while each upload is answered. The prepare must still report the original
    // file_len, only two uploads may go out, their bytes must equal the file as first written, and
    // the final report must count exactly the original size.
    const struct {
        const char* what;
        const char* grows_on; // the call during which the file grows
        ScriptedReply reply;  // and the call's answer
    } cases[] = {
        {"grown between the preparation and the upload", "/prepare", ok_reply("t10")},
        {"grown while its slices go out", "/upload", ok_reply("")},
    };
    const ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t size = file_piece_sice * 3 / 2;
        const std::string path = dir.file("growing.wav", size);
        const std::string announced = read_file(path);
        FakeLfasr service;
        service.script_whole_job("t10", 0, {"x"});
        // The reply is copied into the lambda. path is held by reference and outlives the fake
        // within each iteration.
        service.on(c.grows_on, [&path, reply = c.reply](const RecordedRequest&) {
            append_bytes(path, file_piece_sice);
            return reply;
        });
        auto job = make_job(service, path);
        Reports reports;
        job.api.set_observer(reports.observer());

        CaptureStdout();
        const JobOutcome outcome = job.api.all_api_request();
        GetCapturedStdout();

        EXPECT_EQ(outcome.kind, JobOutcome::Kind::completed);
        EXPECT_EQ(field(service.requests_to("/prepare")[0], "file_len"), std::to_string(size));
        EXPECT_EQ(service.requests_to("/upload").size(), 2u);
        EXPECT_TRUE(sent_bytes(service) == announced)
            << "the slices differ from the file as announced";
        EXPECT_EQ(reports.seen.back().bytes_sent, static_cast<std::int64_t>(size));
        EXPECT_EQ(reports.seen.back().bytes_total, static_cast<std::int64_t>(size));
        EXPECT_FALSE(is_open(path));
    }
}

// After prepare announces 1.5 slices, the file shrinks to one slice plus one byte. Even the first
// slice, though complete, must not be sent: the job throws with file_unreadable and only /prepare
// is recorded.
TEST(RequestApi, AudioFileShorterAtTheUploadThanAnnouncedSendsNoSlice) {
    FakeLfasr service;
    service.script_whole_job("t11", 0, {"x"});
    const ScratchDir dir;
    const std::string path = dir.file("shrunk.wav", file_piece_sice * 3 / 2);
    service.on("/prepare", [&path](const RecordedRequest&) {
        fs::resize_file(path, file_piece_sice + 1);
        return ok_reply("t11");
    });
    auto job = make_job(service, path);
    Reports reports;
    job.api.set_observer(reports.observer());
    CaptureStdout();
    EXPECT_THROW(job.api.all_api_request(), std::runtime_error);
    GetCapturedStdout();
    EXPECT_EQ(paths_of(service.requests()), std::vector<std::string>{"/prepare"});
    EXPECT_EQ(reports.seen.back().cause, FailureCause::file_unreadable);
    EXPECT_FALSE(is_open(path));
}
