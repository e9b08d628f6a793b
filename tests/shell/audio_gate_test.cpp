#include "audio_gate.h"
#include "job_library.h"
#include "temp_folder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

constexpr const char* token = "0123456789abcdef0123456789abcdef";

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

AudioFile as_recorded(const std::filesystem::path& path) {
    const FileSnapshot now = *snapshot_of(path);
    return {path.string(), now.bytes, now.mtime_ns};
}

// Job 1 is a recording of 1000 bytes; job 2 recorded a file that was changed
// since, job 3 one that was removed; every other id is no job of the library.
class AudioGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 1000; ++i)
            audio_ += static_cast<char>('a' + i % 26);
        write_file(folder_ / "talk.mp3", audio_);
        write_file(folder_ / "other.mp3", audio_);
        write_file(folder_ / "changed.wav", audio_);
        write_file(folder_ / "removed.wav", audio_);
        write_file(folder_ / "touched.flac", audio_);
        jobs_[5] = as_recorded(folder_ / "touched.flac");
        jobs_[1] = as_recorded(folder_ / "talk.mp3");
        jobs_[2] = as_recorded(folder_ / "changed.wav");
        jobs_[3] = as_recorded(folder_ / "removed.wav");
        write_file(folder_ / "changed.wav", audio_ + "x");
        std::filesystem::remove(folder_ / "removed.wav");
        const std::filesystem::path touched = folder_ / "touched.flac";
        std::filesystem::last_write_time(touched, std::filesystem::last_write_time(touched) -
                                                      std::chrono::seconds(5));
    }

    AudioGate gate() {
        return AudioGate(token, [this](long long id) -> std::optional<AudioFile> {
            const auto job = jobs_.find(id);
            if (job == jobs_.end())
                return std::nullopt;
            return job->second;
        });
    }

    TempFolder folder_;
    std::string audio_;
    std::map<long long, AudioFile> jobs_;
};

TEST_F(AudioGateTest, GivesAnAddressOnlyForAJobWhoseFileIsUnchanged) {
    EXPECT_EQ(gate().address(1), std::string("ruvasto-audio://") + token + "/1");
    EXPECT_EQ(gate().address(2), std::nullopt);
    EXPECT_EQ(gate().address(3), std::nullopt);
    EXPECT_EQ(gate().address(4), std::nullopt);
    EXPECT_EQ(gate().address(5), std::nullopt);
}

TEST_F(AudioGateTest, ServesNothingButTheFilesOfLibraryJobs) {
    const std::string base = std::string("ruvasto-audio://") + token + "/";
    const std::string other = (folder_ / "other.mp3").string();
    for (const std::string& uri : {
             std::string("ruvasto-audio:///etc/passwd"),
             base + "/etc/passwd",
             base + "..%2F..%2Fetc%2Fpasswd",
             base + "../1",
             base + "1/..",
             base + "1/../2",
             base + other,
             "file://" + other,
             std::string("ruvasto-audio://ffffffffffffffffffffffffffffffff/1"),
             std::string("ruvasto-audio://") + token + "1",
             base,
             base + "-1",
             base + "+1",
             base + "1?x",
             base + "2", // its file changed after the job
             base + "3", // its file is gone
             base + "4", // no such job, or one deleted
             base + "5", // same size, touched since
             base + "99999999999999999999",
         }) {
        const AudioReply reply = gate().answer(uri, "");
        EXPECT_EQ(reply.status, 404) << uri;
        EXPECT_FALSE(reply.served()) << uri;
    }
    EXPECT_EQ(gate().answer(base + "1", "").status, 200);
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
        const AudioReply reply =
            gate().answer(std::string("ruvasto-audio://") + token + "/1", c.range);
        ASSERT_EQ(reply.status, c.status) << c.range;
        if (c.status == 416) {
            EXPECT_EQ(reply.content_range(), c.content_range);
            continue;
        }
        EXPECT_EQ(reply.total, 1000);
        EXPECT_EQ(reply.content_type, "audio/mpeg");
        EXPECT_EQ(read_stretch(reply), audio_.substr(c.first, c.length)) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(reply.content_range(), c.content_range) << c.range;
        }
    }
}

TEST(AudioGate, NamesTheContentTypeByExtension) {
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
    EXPECT_NE(first, random_audio_token());
}

} // namespace
