/*
 * Tests RequestApi::gene_params, which builds the ordered form fields of each service endpoint
 * from the app id, the key, the audio file and a clock. Every known endpoint starts with app_id,
 * signa and ts, where signa is make_signa over the app id, key and ts. /prepare adds the file's
 * size, name and slice count, read from the file at call time. set_clock replaces the clock, and
 * the last tests use it to fix ts to chosen moments.
 */
#include "signing.h"
#include "temp_folder.h"
#include "transer_api.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;

namespace {

class AudioFile {
  public:
    // dir_ is declared before path_, so the temporary folder exists when path_ is built from it;
    // the empty file is then grown to size bytes.
    AudioFile(const std::string& name, std::uintmax_t size) : path_(dir_ / name) {
        std::ofstream(path_, std::ios::binary).close();
        fs::resize_file(path_, size);
    }
    std::string path() const { return path_.string(); }

  private:
    TempFolder dir_;
    fs::path path_;
};

std::vector<std::string> names_of(const ParameterSet& set) {
    std::vector<std::string> names;
    for (const auto& field : set)
        names.push_back(field.first);
    return names;
}

// Gives "<absent>" for a missing field, so comparing it with an expected value fails instead of
// passing on an empty string.
std::string value_of(const ParameterSet& set, const std::string& name) {
    for (const auto& [field, value] : set)
        if (field == name)
            return value;
    return "<absent>";
}

} // namespace

TEST(GeneParams, BuildsTheFieldsOfEachEndpointInOrder) {
    const AudioFile audio("录音 一.mp3", 123);
    const RequestApi api("the-app", "the-key", audio.path());
    using Names = std::vector<std::string>;
    // Endpoint names are matched exactly: an unknown name, or one without the leading slash,
    // yields no fields at all.
    const std::pair<std::string, Names> cases[] = {
        {"/prepare", {"app_id", "signa", "ts", "file_len", "file_name", "slice_num"}},
        {"/upload", {"app_id", "signa", "ts", "task_id", "slice_id"}},
        {"/merge", {"app_id", "signa", "ts", "task_id", "file_name"}},
        {"/getProgress", {"app_id", "signa", "ts", "task_id"}},
        {"/getResult", {"app_id", "signa", "ts", "task_id"}},
        {"/other", {}},
        {"prepare", {}},
    };
    for (const auto& [apiname, names] : cases) {
        // The task and slice ids are passed to every endpoint; endpoints that do not use them
        // leave them out.
        const ParameterSet set = api.gene_params(apiname, "task-1", "aaaaaaaaab");
        EXPECT_EQ(names_of(set), names) << apiname;
        if (names.empty())
            continue;
        EXPECT_EQ(value_of(set, "app_id"), "the-app");
        EXPECT_EQ(value_of(set, "signa"), make_signa("the-app", "the-key", value_of(set, "ts")));
    }
    const ParameterSet prepare = api.gene_params("/prepare");
    EXPECT_EQ(value_of(prepare, "file_len"), "123");
    // file_name is the base name of the path, not the full path.
    EXPECT_EQ(value_of(prepare, "file_name"), "录音 一.mp3");
    EXPECT_EQ(value_of(api.gene_params("/upload", "task-1", "aaaaaaaaab"), "slice_id"),
              "aaaaaaaaab");
    EXPECT_EQ(value_of(api.gene_params("/merge", "task-1"), "task_id"), "task-1");
}

TEST(GeneParams, TimestampIsTheCurrentUnixSecond) {
    const AudioFile audio("a.wav", 1);
    const RequestApi api("id", "key", audio.path());
    // ts is bracketed by two readings of the system time, so it is the second of the call.
    const auto before = std::time(nullptr);
    const long long ts = std::stoll(value_of(api.gene_params("/getResult", "t"), "ts"));
    const auto after = std::time(nullptr);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
}

TEST(GeneParams, CountsSlicesRoundingUp) {
    const std::pair<std::uintmax_t, const char*> cases[] = {
        {0, "0"}, {1, "1"}, {10485760, "1"}, {10485761, "2"}, {3 * 10485760 - 1, "3"}};
    for (const auto& [size, slices] : cases) {
        const AudioFile audio("a.flac", size);
        const RequestApi api("id", "key", audio.path());
        EXPECT_EQ(value_of(api.gene_params("/prepare"), "slice_num"), slices) << size;
    }
}

TEST(GeneParams, FailsWhenTheAudioFileIsGone) {
    // Even /getProgress, which sends no file field, throws when the audio file is missing.
    const RequestApi api("id", "key", "/no/such/dir/audio.mp3");
    EXPECT_THROW(api.gene_params("/getProgress", "t"), std::runtime_error);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point a_second{seconds(1700000000)};

} // namespace

TEST(GeneParams, SetsBuiltInTheSameSecondShareTsAndSigna) {
    const AudioFile audio("a.wav", 1);
    RequestApi api("appid", "secretkey", audio.path());
    const system_clock::time_point moments[] = {a_second + milliseconds(1),
                                                a_second + milliseconds(998)};
    const system_clock::time_point* now = moments;
    // Each clock read takes the next moment in turn; both moments fall in the same second, 1 ms
    // and 998 ms past it.
    api.set_clock([&now] { return *now++; });

    const ParameterSet first = api.gene_params("/upload", "t", "aaaaaaaaaa");
    const ParameterSet second = api.gene_params("/getProgress", "t");
    for (const ParameterSet* set : {&first, &second}) {
        EXPECT_EQ(value_of(*set, "ts"), "1700000000");
        // Both sets share ts and signa because the fraction of the second is dropped before
        // signing.
        EXPECT_EQ(value_of(*set, "signa"), "3VUmpQJSkvHo9GAKR0iYwFzZJBU=");
    }
}

TEST(GeneParams, TimestampDropsTheFractionOfTheSecond) {
    const AudioFile audio("a.wav", 1);
    RequestApi api("appid", "secretkey", audio.path());
    const std::pair<milliseconds, const char*> cases[] = {
        {milliseconds(0), "1700000000"},
        {milliseconds(999), "1700000000"},
        {milliseconds(1000), "1700000001"},
        {milliseconds(1999), "1700000001"},
    };
    std::map<std::string, std::string> signa_of_ts;
    for (const auto& [into, ts] : cases) {
        // Each case fixes the clock at one moment.
        api.set_clock([now = a_second + into] { return now; });
        const ParameterSet set = api.gene_params("/getResult", "t");
        EXPECT_EQ(value_of(set, "ts"), ts) << into.count();
        signa_of_ts.emplace(ts, value_of(set, "signa"));
        // emplace keeps the first signa seen for a ts, so this checks that a repeated ts gives the
        // same signa.
        EXPECT_EQ(signa_of_ts.at(ts), value_of(set, "signa")) << into.count();
    }
    // Different seconds must sign differently.
    EXPECT_NE(signa_of_ts.at("1700000000"), signa_of_ts.at("1700000001"));
}
