/*
 * Checks that the audio gate and its loopback server hand out and serve a job's recording only
 * under the token path, and only while the file on disk still matches what the job recorded. The
 * fixture writes five files and snapshots four of them as jobs through as_recorded. It then
 * changes, removes or back-dates three of those files, so only job 1 stays valid. A lookup lambda
 * over jobs_ feeds the gate, and the server is built on the gate. The tests then probe address(),
 * path handling, methods and Host, byte ranges, content types and token generation.
 */
#include "audio_gate.h"
#include "audio_server.h"
#include "audio_test_files.h"
#include "temp_folder.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <string>

namespace {

// The fixed 32-character token that every served path must carry; random_audio_token is expected
// to give tokens of the same length.
constexpr const char* token = "0123456789abcdef0123456789abcdef";

// Job 1 is a recording of 1000 bytes; job 2 recorded a file that was changed
// since, job 3 one that was removed, job 5 one touched since; every other id
// is no job of the library, or one deleted from it. The gate answers over
// the real loopback server.
class AudioGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fills 1000 bytes cycling 'a' to 'z', so each range's expected bytes are a substring of
        // audio_; for example, bytes=400-599 starts at 'a' + 400 % 26 = 'k'.
        for (int i = 0; i < 1000; ++i)
            audio_ += static_cast<char>('a' + i % 26);
        write_file(folder_ / "talk.mp3", audio_);
        write_file(folder_ / "other.mp3", audio_);
        write_file(folder_ / "changed.wav", audio_);
        write_file(folder_ / "removed.wav", audio_);
        write_file(folder_ / "touched.flac", audio_);
        // Each job is snapshotted before the changes below, so it keeps the size and time its file
        // had when recorded.
        jobs_[5] = as_recorded(folder_ / "touched.flac");
        jobs_[1] = as_recorded(folder_ / "talk.mp3");
        jobs_[2] = as_recorded(folder_ / "changed.wav");
        jobs_[3] = as_recorded(folder_ / "removed.wav");
        // One extra byte makes the file 1001 bytes against job 2's recorded 1000.
        write_file(folder_ / "changed.wav", audio_ + "x");
        std::filesystem::remove(folder_ / "removed.wav");
        const std::filesystem::path touched = folder_ / "touched.flac";
        // Moves the modification time back 5 s while the size stays 1000, so only the time tells
        // job 5's file apart.
        std::filesystem::last_write_time(touched, std::filesystem::last_write_time(touched) -
                                                      std::chrono::seconds(5));
    }

    // A new client per request with keep-alive off, so every request opens its own connection and
    // no test leans on one left open.
    httplib::Client client() {
        httplib::Client http(server_.origin());
        http.set_keep_alive(false);
        return http;
    }

    TempFolder folder_;
    std::string audio_;
    // Declared before gate_ and gate_ before server_, so the map exists when the lambda captures
    // this and the gate exists when the server takes it.
    std::map<long long, StoredJob> jobs_;
    // The lambda looks ids up at call time and gives nullopt for any id not in jobs_, which is how
    // ids 4, -1 and the overflowing one fail.
    const AudioGate gate_{token, [this](long long id) -> std::optional<StoredJob> {
                              const auto job = jobs_.find(id);
                              if (job == jobs_.end())
                                  return std::nullopt;
                              return job->second;
                          }};
    const AudioServer server_{gate_};
};

TEST_F(AudioGateTest, GivesALoopbackAddressOnlyForAJobWhoseFileIsUnchanged) {
    EXPECT_EQ(server_.origin().rfind("http://127.0.0.1:", 0), 0U);
    EXPECT_EQ(server_.address(1), server_.origin() + "/" + token + "/1");
    // Job 2 fails on size, 3 on a missing file, 4 on no job, and 5 on time alone.
    for (const long long id : {2, 3, 4, 5})
        EXPECT_EQ(server_.address(id), std::nullopt) << id;
}

TEST_F(AudioGateTest, ServesNothingButTheFilesOfLibraryJobs) {
    const std::string base = std::string("/") + token + "/";
    // other.mp3 exists beside talk.mp3 but belongs to no job, so neither its absolute path nor
    // that path under the token may be served.
    const std::string other = (folder_ / "other.mp3").string();
    for (const std::string& path : {
             // Covers traversal, raw and percent-encoded; a forged token; the token without its
             // slash; an empty id; signed ids; an embedded NUL; and an id too large for long long.
             std::string("/etc/passwd"),
             base + "etc/passwd",
             base + "/etc/passwd",
             base + "..%2F..%2Fetc%2Fpasswd",
             base + "../1",
             base + "1/..",
             base + "1/../2",
             base + other.substr(1),
             "/" + other,
             std::string("/ffffffffffffffffffffffffffffffff/1"),
             std::string("/") + token + "1",
             std::string("/") + token + "/../" + token + "/1x",
             base,
             base + "-1",
             base + "+1",
             base + "1%00",
             base + "2", // its file changed after the job
             base + "3", // its file is gone
             base + "4", // no such job, or one deleted
             base + "5", // same size, touched since
             base + "99999999999999999999",
         }) {
        const httplib::Result reply = client().Get(path);
        // A reply must come at all, so a dropped connection does not pass as a refusal.
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 404) << path;
        EXPECT_EQ(reply->body, "") << path;
    }
    // Job 1 still answers 200 afterwards, so the 404s above are refusals rather than a dead
    // server.
    EXPECT_EQ(client().Get(base + "1")->status, 200);
}

TEST_F(AudioGateTest, AnswersOnlyGetAndHeadForItsOwnHost) {
    const std::string job = std::string("/") + token + "/1";
    EXPECT_EQ(client().Post(job, "x", "text/plain")->status, 405);
    // A valid token and id still give 404 when the Host header names a host other than the
    // server's own.
    EXPECT_EQ(client().Get(job, {{"Host", "rebound.example:80"}})->status, 404);
    const httplib::Result head = client().Head(job);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD reports the full 1000-byte length and range support with an empty body.
    EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(head->body, "");
}

TEST_F(AudioGateTest, AnswersByteRangesWithTheirBytes) {
    struct Case {
        std::string range;
        int status;
        std::int64_t first;
        std::int64_t length;
        std::string content_range;
    };
    for (const Case& c : {
             Case{"", 200, 0, 1000, ""},
             Case{"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
             Case{"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
             Case{"bytes=400-599", 206, 400, 200, "bytes 400-599/1000"},
             Case{"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
             Case{"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
             Case{"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
             Case{"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
             Case{"bytes=1000-", 416, 0, 0, "bytes */1000"},
             Case{"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
             Case{"bytes=-0", 416, 0, 0, "bytes */1000"},
             // Not a range this answers: the whole file.
             Case{"bytes=5-2", 200, 0, 1000, ""},
             Case{"bytes=0-1,5-6", 200, 0, 1000, ""},
             Case{"items=0-1", 200, 0, 1000, ""},
         }) {
        httplib::Headers headers;
        if (!c.range.empty())
            headers.emplace("Range", c.range);
        const httplib::Result reply = client().Get(std::string("/") + token + "/1", headers);
        ASSERT_TRUE(reply) << c.range;
        ASSERT_EQ(reply->status, c.status) << c.range;
        EXPECT_EQ(reply->get_header_value("Content-Range"), c.content_range) << c.range;
        // A 416 has no body, and its type is not checked.
        if (c.status == 416) {
            EXPECT_EQ(reply->body, "") << c.range;
            continue;
        }
        // talk.mp3 is named audio/mpeg for the 200 and every 206.
        EXPECT_EQ(reply->get_header_value("Content-Type"), "audio/mpeg");
        EXPECT_EQ(reply->body, audio_.substr(c.first, c.length)) << c.range;
    }
}

TEST(AudioGate, NamesTheContentTypeByExtension) {
    // The extension is matched without regard to case (B.WAV), and a name without a dot gives
    // octet-stream even when it reads mp3.
    for (const auto& [path, type] : std::map<std::string, std::string>{
             {"/a/b.mp3", "audio/mpeg"},
             {"/a/B.WAV", "audio/wav"},
             {"/a/b.flac", "audio/flac"},
             {"/a/b.m4a", "audio/mp4"},
             {"/a/b.opus", "audio/ogg"},
             {"/a/mp3", "application/octet-stream"},
         })
        EXPECT_EQ(audio_content_type(path), type) << path;
}

TEST(AudioGate, TokensDifferFromRunToRun) {
    const std::string first = random_audio_token();
    EXPECT_EQ(first.size(), 32U);
    // Two calls must differ, so the token is not fixed across runs.
    EXPECT_NE(first, random_audio_token());
}

} // namespace
