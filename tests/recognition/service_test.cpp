/*
 * Tests the service binary end to end over HTTP. Each test starts a ServiceProcess in a temporary
 * home, submits audio through the client library's prepare, upload and merge calls, and polls
 * progress until the task finishes or fails. Transcripts are checked against word-error bounds,
 * and broken and hostile files against their err_no. Other tests check that one data folder admits
 * one service, that SIGTERM stops a task quickly and the next start queues it again, and that
 * result data does not depend on neighbouring jobs or decoder count. The rest check that a crash
 * during recognition or upload is recovered at the next start.
 */
#include "audio_decoder.h"
#include "hostile_audio.h"
#include "pocketsphinx_engine.h"
#include "refusals.h"
#include "service_process.h"
#include "speech_samples.h"
#include "temp_folder.h"
#include "transer_api.h"
#include "word_error_rate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace ruvasto_service;

namespace {

constexpr std::chrono::milliseconds test_poll_interval{100};
constexpr double service_wer_bound = 0.25;

// err_no is 0 for a finished task; every field is empty when follow_job stopped early at a status
// the caller asked for.
struct JobEnd {
    int err_no = 0;
    std::string failed;
    std::string transcript;
    // The result reply's data as the service sent it.
    std::string result_data;
};

// The progress reply's data is itself a JSON string, so it is parsed a second time to reach
// status.
int progress_status(const nlohmann::json& reply) {
    return nlohmann::json::parse(reply.at("data").get<std::string>()).at("status").get<int>();
}

RequestApi client_of(const ServiceProcess& service, const std::filesystem::path& audio) {
    // The last argument is a callback that does nothing with the seconds it is given.
    return RequestApi(ServiceProcess::appid, ServiceProcess::secret_key, audio.string(),
                      service.api_root(), [](std::chrono::seconds) {});
}

// Prepares, uploads and merges; the task id.
std::string submit_job(const ServiceProcess& service, const std::filesystem::path& audio) {
    RequestApi api = client_of(service, audio);
    CallResult prepared = api.prepare_request();
    // A refused prepare or merge throws, so the test fails there instead of polling a task that
    // was never made.
    if (prepared.failed())
        throw std::runtime_error("prepare refused");
    std::string task_id = prepared.reply.at("data").get<std::string>();
    api.upload_request(task_id, audio.string());
    if (api.merge_request(task_id).failed())
        throw std::runtime_error("merge refused");
    return task_id;
}

// Polls the task until it finished or failed, or until `until` says stop at a
// status it is in (then the JobEnd is empty).
JobEnd follow_job(const ServiceProcess& service, const std::filesystem::path& audio,
                  const std::string& task_id, const std::function<bool(int status)>& until = {}) {
    RequestApi api = client_of(service, audio);
    for (;;) {
        CallResult progress = api.get_progress_request(task_id);
        if (progress.failed())
            throw std::runtime_error("progress refused");
        int err_no = progress.reply.at("err_no").get<int>();
        // Only the two no-error codes mean the task is still going; any other code is its failure,
        // returned with its failed message.
        if (err_no != progress_no_error && err_no != progress_still_no_error)
            return {err_no, progress.reply.at("failed").get<std::string>(), {}, {}};
        const int status = progress_status(progress.reply);
        if (status == task_finished_status) {
            std::string transcript = api.get_result_request(task_id);
            // result_data is read from the same client right after get_result_request.
            return {0, {}, transcript, api.result_data()};
        }
        // until is consulted only on unfinished statuses, so a task that finishes before reaching
        // the wanted status still returns its transcript.
        if (until && until(status))
            return {};
        std::this_thread::sleep_for(test_poll_interval);
    }
}

// One job through the service's own endpoints, polled until finished or failed.
JobEnd run_job(const ServiceProcess& service, const std::filesystem::path& audio) {
    return follow_job(service, audio, submit_job(service, audio));
}

} // namespace

TEST(ServiceRecognition, TranscribesSpeechThroughTheEndpointsAndSurvivesFailedTasks) {
    TempFolder dir;
    ServiceProcess service(RUVASTO_SERVICE_PROGRAM, dir.path());
    encode_raw_speech(goforward_raw, "-c:a libopus -b:a 32k", dir / "speech.opus");
    std::ofstream(dir / "notes.txt") << "Plain text, not a recording.\n";

    encode_speech(read_speech().front().wav, "-c:a libmp3lame -b:a 64k", dir / "cut.mp3");
    // The MP3 is cut short, so the task must fail as damaged audio rather than as not audio.
    truncate_file(dir / "cut.mp3", 0.4);

    JobEnd speech = run_job(service, dir / "speech.opus");
    EXPECT_EQ(speech.err_no, 0) << speech.failed;
    EXPECT_LE(word_error_rate(goforward_text, speech.transcript), service_wer_bound)
        << speech.transcript;

    JobEnd text = run_job(service, dir / "notes.txt");
    EXPECT_EQ(text.err_no, err_not_audio);
    EXPECT_FALSE(text.failed.empty());

    JobEnd cut = run_job(service, dir / "cut.mp3");
    EXPECT_EQ(cut.err_no, err_damaged_audio);
    EXPECT_FALSE(cut.failed.empty());

    // Two failed tasks must leave the process up, and the same file must then give the same
    // transcript as before.
    ASSERT_TRUE(service.running());
    JobEnd again = run_job(service, dir / "speech.opus");
    EXPECT_EQ(again.err_no, 0) << again.failed;
    EXPECT_EQ(again.transcript, speech.transcript);
}

TEST(ServiceRecognition, ReadSpeechThroughTheServiceStaysWithinTheWordErrorBound) {
    constexpr double read_speech_wer_bound = 0.35;
    TempFolder dir;
    ServiceProcess service(RUVASTO_SERVICE_PROGRAM, dir.path());
    std::string reference;
    std::string hypothesis;
    for (const ReadSpeech& speech : read_speech()) {
        reference += speech.text + " ";
        JobEnd end = run_job(service, speech.wav);
        EXPECT_EQ(end.err_no, 0) << end.failed;
        hypothesis += end.transcript + " ";
    }
    EXPECT_LE(word_error_rate(reference, hypothesis), read_speech_wer_bound) << hypothesis;
}

namespace {

void join_speech_parts(int first_rate, int first_channels, int second_rate, int second_channels,
                       const std::filesystem::path& out) {
    const std::filesystem::path first = out.string() + ".first.mp3";
    const std::filesystem::path second = out.string() + ".second.mp3";
    encode_mp3_part(first_rate, first_channels, first);
    encode_mp3_part(second_rate, second_channels, second);
    join_files(first, second, out);
}

// Both parts say the sentence; a part read in the other's format would not.
const std::string twice_said = std::string(goforward_text) + " " + goforward_text;

std::vector<HostileAudio> hostile_jobs() {
    // The first file changes from 22050 to 44100 Hz mono and the second from stereo to mono at
    // 44100 Hz; both must finish with both sentences heard.
    std::vector<HostileAudio> jobs = {
        {"rate change", [](const auto& file) { join_speech_parts(22050, 1, 44100, 1, file); }, 0},
        {"channel change", [](const auto& file) { join_speech_parts(44100, 2, 44100, 1, file); },
         0},
    };
    const std::vector<HostileAudio>& faults = hostile_audio_files();
    jobs.insert(jobs.end(), faults.begin(), faults.end());
    return jobs;
}

} // namespace

TEST(ServiceRecognition, EndsHostileAudioAsItsOwnFailureOrInFullAndStaysUp) {
    TempFolder dir;
    ServiceProcess service(RUVASTO_SERVICE_PROGRAM, dir.path());
    for (const HostileAudio& hostile : hostile_jobs()) {
        SCOPED_TRACE(hostile.name);
        // Every case writes the same path, replacing the previous file.
        hostile.make(dir / "hostile");
        JobEnd end = run_job(service, dir / "hostile");
        EXPECT_EQ(end.err_no, hostile.err_no) << end.failed;
        if (hostile.err_no == 0) {
            EXPECT_LE(word_error_rate(twice_said, end.transcript), service_wer_bound)
                << end.transcript;
        }
        // ASSERT ends the loop at once if the service died, since later jobs could not run.
        ASSERT_TRUE(service.running());
    }
    // A plain FLAC job after all the hostile ones shows the service still recognises.
    encode_raw_speech(goforward_raw, "-c:a flac", dir / "after.flac");
    JobEnd after = run_job(service, dir / "after.flac");
    EXPECT_EQ(after.err_no, 0) << after.failed;
    EXPECT_LE(word_error_rate(goforward_text, after.transcript), service_wer_bound);
}

namespace {

constexpr auto stop_bound = std::chrono::seconds(3);

// The read speech said over and over, long enough to be stopped midway.
std::filesystem::path long_speech(const TempFolder& dir) {
    std::string inputs;
    // The recordings twice over, each path single-quoted for the shell; sox joins them in order.
    for (int round = 0; round < 2; ++round)
        for (const ReadSpeech& speech : read_speech())
            inputs += "'" + speech.wav.string() + "' ";
    const auto out = dir / "long.wav";
    run_command("sox " + inputs + "'" + out.string() + "'");
    return out;
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching again one past each hit also counts overlapping hits, so "aa" in "aaa" counts 2.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(ServiceStopping, SigtermStopsRecognitionSoonAndTheNextStartRunsTheTaskOnce) {
    TempFolder dir;
    const auto audio = long_speech(dir);
    std::string task_id;
    {
        ServiceProcess first(RUVASTO_SERVICE_PROGRAM, dir.path());
        task_id = submit_job(first, audio);
        // Waits until the task is recognising, so SIGTERM arrives during recognition.
        follow_job(first, audio, task_id, [](int status) { return status == status_recognising; });

        // The data folder is the first one's while it runs.
        const int second = std::system((service_command(RUVASTO_SERVICE_PROGRAM, dir.path()) +
                                        ">/dev/null 2>'" + (dir / "second.err").string() + "'")
                                           .c_str());
        // std::system returns a wait status; the second service must exit normally with code 1 and
        // say why on standard error.
        EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 1) << second;
        EXPECT_NE(read_text(dir / "second.err").find("is in use by another ruvasto-service"),
                  std::string::npos)
            << read_text(dir / "second.err");

        // The first service must exit with 0 within 3 seconds of SIGTERM, and its log must show
        // the task stopped, not finished.
        const ServiceProcess::Exit exit = first.terminate();
        EXPECT_EQ(exit.status, 0);
        EXPECT_LE(exit.took, stop_bound) << exit.took.count() << " ms";
        const std::string log = first.log();
        EXPECT_NE(log.find("task " + task_id + " stopped"), std::string::npos) << log;
        EXPECT_EQ(log.find("task " + task_id + " finished"), std::string::npos) << log;
    }
    ServiceProcess again(RUVASTO_SERVICE_PROGRAM, dir.path());
    // No new submission: the second start must pick the task up by itself, and only the old id is
    // polled.
    const JobEnd end = follow_job(again, audio, task_id);
    EXPECT_EQ(end.err_no, 0) << end.failed;
    EXPECT_FALSE(end.transcript.empty());
    EXPECT_EQ(again.terminate().status, 0);
    const std::string log = again.log();
    EXPECT_NE(log.find("task " + task_id + " queued again"), std::string::npos) << log;
    // One finished line in the second run's log means the task ran to its end once.
    EXPECT_EQ(count_of(log, "task " + task_id + " finished"), 1u) << log;
}

namespace {

// The read speech once, as one file of several pieces.
std::filesystem::path read_speech_file(const TempFolder& dir) {
    std::string inputs;
    for (const ReadSpeech& speech : read_speech())
        inputs += "'" + speech.wav.string() + "' ";
    const auto out = dir / "read.wav";
    run_command("sox " + inputs + "'" + out.string() + "'");
    return out;
}

} // namespace

// What adapts inside a decoder starts afresh for every piece, and the cuts do
// not depend on the threads, so the same file gives the same result data
// whatever ran before it, beside it, or on how many decoders.
TEST(ServiceRecognition, GivesOneResultDataForAFileWhateverRanBeforeBesideOrHowMany) {
    TempFolder dir;
    const auto audio = read_speech_file(dir);
    const auto other = dir / "other.wav";
    // sox's reverse effect gives a different recording of the same length to run before and beside
    // the file.
    run_command("sox '" + audio.string() + "' '" + other.string() + "' reverse");
    std::vector<std::pair<std::string, std::string>> results;
    {
        ServiceProcess service(RUVASTO_SERVICE_PROGRAM, dir.path(),
                               {"--decoders", "2", "--tasks", "3"});
        results.emplace_back("alone", run_job(service, audio).result_data);
        run_job(service, other);
        results.emplace_back("after another file", run_job(service, audio).result_data);
        const std::string before = submit_job(service, other);
        // The audio job sits between two others, and those are followed afterwards so that each
        // ends before the service stops.
        const std::string task_id = submit_job(service, audio);
        const std::string after = submit_job(service, other);
        results.emplace_back("beside two others", follow_job(service, audio, task_id).result_data);
        follow_job(service, other, before);
        follow_job(service, other, after);
    }
    // The same file again on fresh services with one and with four decoders.
    for (const char* decoders : {"1", "4"}) {
        ServiceProcess service(RUVASTO_SERVICE_PROGRAM, dir.path(), {"--decoders", decoders});
        results.emplace_back(std::string("--decoders ") + decoders,
                             run_job(service, audio).result_data);
    }
    // The first result must contain onebest, so the comparison is not between empty data.
    ASSERT_NE(results.front().second.find("onebest"), std::string::npos);
    for (const auto& [how, data] : results)
        EXPECT_EQ(data, results.front().second) << how;
}

namespace {

constexpr auto partial_slice_wait = std::chrono::seconds(30);
constexpr double read_speech_twice_wer_bound = 0.35;

std::string twice_said_read_speech() {
    std::string said;
    for (int round = 0; round < 2; ++round)
        for (const ReadSpeech& speech : read_speech())
            said += speech.text + " ";
    return said;
}

bool recognising(int status) {
    return status == status_recognising;
}

// The file under the data folder where the service keeps a task's uploaded audio.
std::filesystem::path task_audio(const TempFolder& dir, const std::string& task_id) {
    return dir / "data" / "tasks" / task_id / "audio";
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends slice `index` of the file whole through the client library; true when accepted.
bool send_slice(const ServiceProcess& service, const std::filesystem::path& audio,
                const std::string& task_id, std::int64_t index) {
    RequestApi api = client_of(service, audio);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(audio.c_str(), "rb"),
                                                               std::fclose);
    if (!file)
        throw std::runtime_error("cannot open " + audio.string());
    // Slice index covers bytes from index×slice_bytes up to the next slice or the end of file;
    // with three slices, slice 2 holds the file size minus 2×slice_bytes.
    const std::int64_t offset = index * lfasr::slice_bytes;
    const std::int64_t size = std::min<std::int64_t>(
        lfasr::slice_bytes, static_cast<std::int64_t>(std::filesystem::file_size(audio)) - offset);
    // The signed form fields name this slice; the file part carries only its byte range of the
    // open file.
    const ParameterSet fields = api.gene_params(api_upload, task_id, lfasr::slice_id_at(index));
    // A refusal gives false instead of throwing, so a test can expect a slice to be turned away.
    return !api.gene_request(api_upload, fields,
                             {FilePart{"content", "content", file.get(), offset, size}})
                .failed();
}

// A loopback connection that sends part of an upload and never the rest.
class HalfSentSlice {
  public:
    HalfSentSlice(const ServiceProcess& service, const std::filesystem::path& audio,
                  const std::string& task_id, std::int64_t index) {
        const std::string root = service.api_root();
        const int port = std::stoi(root.substr(root.rfind(':') + 1));
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
        RequestApi api = client_of(service, audio);
        std::string body;
        for (const auto& [name, value] :
             api.gene_params(api_upload, task_id, lfasr::slice_id_at(index)))
            body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                    value + "\r\n";
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"content\"; "
                "filename=\"content\"\r\n\r\n";
        const std::string bytes = read_bytes(audio).substr(
            static_cast<std::size_t>(index * lfasr::slice_bytes), lfasr::slice_bytes);
        // Content-Length counts the whole slice and the closing boundary, so the service keeps
        // waiting for bytes that never come.
        const std::size_t whole = body.size() + bytes.size() + std::strlen("\r\n--XyZ--\r\n");
        // Most of the slice, so that the service has written some of it to disk.
        body += bytes.substr(0, bytes.size() * 3 / 4);
        const std::string head = "POST /api/upload HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                 "multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                 std::to_string(whole) + "\r\n\r\n";
        send_all(head + body);
    }
    HalfSentSlice(const HalfSentSlice&) = delete;
    HalfSentSlice& operator=(const HalfSentSlice&) = delete;
    // The connection stays open until this object goes; in the crash test the service is killed
    // first.
    ~HalfSentSlice() { close(fd_); }

  private:
    void send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE; send
            // may take fewer bytes than given, so the loop sends the rest.
            const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                throw std::runtime_error("the service stopped reading the slice");
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    int fd_ = -1;
};

bool grows_past(const std::filesystem::path& file, std::uintmax_t size) {
    const auto until = std::chrono::steady_clock::now() + partial_slice_wait;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code missing;
        // On error file_size returns the largest uintmax_t, which would pass the size test, so a
        // missing file is excluded separately.
        if (std::filesystem::file_size(file, missing) > size && !missing)
            return true;
        std::this_thread::sleep_for(test_poll_interval);
    }
    return false;
}

} // namespace

TEST(ServiceCrash, ATaskTheServiceDiedInRunsAgainAtTheNextStartAndFinishes) {
    TempFolder dir;
    const auto audio = long_speech(dir);
    std::string task_id;
    {
        ServiceProcess first(RUVASTO_SERVICE_PROGRAM, dir.path());
        task_id = submit_job(first, audio);
        follow_job(first, audio, task_id, recognising);
        // SIGKILL ends the service mid-recognition with no chance to stop on its own.
        first.kill_now();
    }
    ServiceProcess again(RUVASTO_SERVICE_PROGRAM, dir.path());
    // The next start must run the task again by itself and finish it, logging that it runs again.
    const JobEnd end = follow_job(again, audio, task_id);
    EXPECT_EQ(end.err_no, 0) << end.failed;
    EXPECT_LE(word_error_rate(twice_said_read_speech(), end.transcript),
              read_speech_twice_wer_bound)
        << end.transcript;
    EXPECT_EQ(again.terminate().status, 0);
    EXPECT_NE(again.log().find("task " + task_id + " runs again"), std::string::npos)
        << again.log();
}

TEST(ServiceCrash, ATaskTheServiceDiesInThreeTimesFailsWithItsOwnNumberAndTheServiceGoesOn) {
    TempFolder dir;
    const auto audio = long_speech(dir);
    std::string task_id;
    // Three starts, each killed while the task recognises; the task is submitted only on the
    // first.
    for (int death = 1; death <= 3; ++death) {
        SCOPED_TRACE(death);
        ServiceProcess service(RUVASTO_SERVICE_PROGRAM, dir.path());
        if (task_id.empty())
            task_id = submit_job(service, audio);
        const JobEnd early = follow_job(service, audio, task_id, recognising);
        ASSERT_EQ(early.err_no, 0) << early.failed;
        // A task that finished before the kill would test no death.
        ASSERT_TRUE(early.transcript.empty()) << "finished before it could be killed";
        service.kill_now();
    }
    ServiceProcess after(RUVASTO_SERVICE_PROGRAM, dir.path());
    // The fourth start must fail the task with its own number instead of running it again, and
    // must still take new jobs.
    const JobEnd failed = follow_job(after, audio, task_id);
    EXPECT_EQ(failed.err_no, err_died_while_recognising) << failed.failed;
    encode_raw_speech(goforward_raw, "-c:a flac", dir / "next.flac");
    const JobEnd next = run_job(after, dir / "next.flac");
    EXPECT_EQ(next.err_no, 0) << next.failed;
    EXPECT_LE(word_error_rate(goforward_text, next.transcript), service_wer_bound);
}

TEST(ServiceCrash, AnUploadCutByACrashGoesOnAtTheNextSliceAndTheAudioIsTheFile) {
    TempFolder dir;
    // Three slices of read speech at a rate that makes it large.
    const auto audio = dir / "large.wav";
    // The twice-said speech as 24-bit, 96 kHz stereo is large enough for exactly three slices, as
    // the assertion checks.
    run_command("sox '" + long_speech(dir).string() + "' -b 24 -r 96000 -c 2 '" + audio.string() +
                "'");
    ASSERT_EQ(slice_count(static_cast<std::int64_t>(std::filesystem::file_size(audio))), 3);
    std::string task_id;
    {
        ServiceProcess first(RUVASTO_SERVICE_PROGRAM, dir.path());
        RequestApi api = client_of(first, audio);
        const CallResult prepared = api.prepare_request();
        ASSERT_FALSE(prepared.failed());
        task_id = prepared.reply.at("data").get<std::string>();
        ASSERT_TRUE(send_slice(first, audio, task_id, 0));
        // Sends most of slice 1 and holds the connection; cut lives to the end of the block, past
        // the kill.
        const HalfSentSlice cut(first, audio, task_id, 1);
        // Killed while the second slice's bytes are reaching the disk.
        ASSERT_TRUE(grows_past(task_audio(dir, task_id), lfasr::slice_bytes));
        first.kill_now();
    }
    ServiceProcess again(RUVASTO_SERVICE_PROGRAM, dir.path());
    // After the restart slice 1 is still owed, so slice 2 must be refused before it.
    EXPECT_FALSE(send_slice(again, audio, task_id, 2)) << "a slice out of order was taken";
    ASSERT_TRUE(send_slice(again, audio, task_id, 1));
    ASSERT_TRUE(send_slice(again, audio, task_id, 2));
    // The task's audio must equal the source byte for byte, so no stray bytes of the half-sent
    // slice remain.
    EXPECT_TRUE(read_bytes(task_audio(dir, task_id)) == read_bytes(audio))
        << "the task's audio is not the file";
    // Only once every slice is in does the merge start recognition.
    ASSERT_FALSE(client_of(again, audio).merge_request(task_id).failed());
    const JobEnd end = follow_job(again, audio, task_id);
    EXPECT_EQ(end.err_no, 0) << end.failed;
    EXPECT_LE(word_error_rate(twice_said_read_speech(), end.transcript),
              read_speech_twice_wer_bound)
        << end.transcript;
}
