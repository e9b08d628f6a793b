/*
 * End-to-end tests of watch mode: each test starts the real program on a folder against a
 * FakeLfasr service, drops, copies or renames files into it, then checks the requests the service
 * recorded, the transcripts written and the program's standard error. The WatchTest fixture
 * scripts the service so that a task id is "name|length" and the result names both, which makes a
 * resend or a changed file visible. The waits are lowered through an environment variable that
 * start sets and TearDown removes. Tests sync by polling with eventually, and the refused, slow
 * and away settings are shared with the fake's request handlers, the last two under the mutex.
 */
#include "cli_process.h"
#include "credential_file.h"
#include "fake_lfasr.h"
#include "temp_folder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The watcher's waits, lowered: settle, listing, grace after a close, look again.
constexpr const char* quick_timings = "settle=400,poll=150,grace=200,again=600";
// Settled well past the writer's pauses of a second, even on a busy machine.
constexpr const char* polled_timings = "settle=2500,poll=150,grace=200,again=600,inotify=0";
// Default deadline for eventually; long waits are needed because each check runs against a real
// process and timers.
constexpr auto patience = 20s;

// Returns the first form field with that name, or an empty string when there is none.
std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return "";
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Checks every 50 ms until the deadline, then once more, so a condition that holds right at the
// deadline still counts.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within = patience) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (holds())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return holds();
}

// A service that gives each file a task of its name and size, and a result
// naming them: a file sent again, changed, reads differently.
class WatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(dir);
        // Credentials are saved under the home folder as result.txt, the file name the options
        // default to.
        save_credentials(home.path() / "result.txt", {"watchapp", "watch-secret"});
        // While away_for is above zero each /prepare is hung up and counted down; otherwise the
        // task id is "name|length", e.g. "talk.wav|120000".
        fake.on("/prepare", [this](const RecordedRequest& request) {
            const std::string name = field(request, "file_name");
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (away_for > 0) {
                    --away_for;
                    ScriptedReply gone;
                    gone.hang_up = true;
                    return gone;
                }
            }
            if (refused.count(name) != 0)
                return refused_reply();
            return ok_reply(name + "|" + field(request, "file_len"));
        });
        fake.on("/upload", [](const RecordedRequest&) { return ok_reply(""); });
        fake.on("/merge", [](const RecordedRequest&) { return ok_reply(""); });
        // The file name is the part of the task id before '|'; a slow name gets progress_reply(4)
        // until released, and the tests rely on such a task not finishing meanwhile.
        fake.on("/getProgress", [this](const RecordedRequest& request) {
            const std::string task = field(request, "task_id");
            const std::lock_guard<std::mutex> lock(mutex);
            const bool slow = slow_names.count(task.substr(0, task.find('|'))) != 0;
            return slow && !slow_released ? progress_reply(4) : progress_reply(9);
        });
        // Splits the task id at '|': "talk.wav|120000" reads "Heard talk.wav of 120000 bytes.",
        // which is the transcript text the tests compare.
        fake.on("/getResult", [](const RecordedRequest& request) {
            const std::string task = field(request, "task_id");
            return result_reply({"Heard " + task.substr(0, task.find('|')) + " of " +
                                 task.substr(task.find('|') + 1) + " bytes."});
        });
    }

    // Removes the timings so they cannot reach a process started by a later test.
    void TearDown() override { ::unsetenv("RUVASTO_CLI_WATCH_TIMINGS"); }

    // The variable is set before the process starts so the program sees it; out must already hold
    // its final value, as WatchOutputs relies on.
    std::unique_ptr<CliProcess> start(std::vector<std::string> more = {},
                                      const char* timings = quick_timings) {
        ::setenv("RUVASTO_CLI_WATCH_TIMINGS", timings, 1);
        std::vector<std::string> arguments = {"--api",      fake.api_root(), "--watch",
                                              dir.string(), "--out",         out.string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto process = std::make_unique<CliProcess>(arguments, home.path());
        // Watching once it has made its transcripts folder.
        EXPECT_TRUE(eventually([&] { return fs::is_directory(out); }));
        std::this_thread::sleep_for(200ms);
        return process;
    }

    // The count of /prepare calls for a name is how often that file was sent.
    std::vector<RecordedRequest> prepares_of(const std::string& name) const {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : fake.requests_to("/prepare"))
            if (field(request, "file_name") == name)
                found.push_back(request);
        return found;
    }

    // Whether the service was asked how the file's task goes.
    bool polled(const std::string& name) const {
        for (const RecordedRequest& request : fake.requests_to("/getProgress"))
            if (field(request, "task_id").rfind(name + "|", 0) == 0)
                return true;
        return false;
    }

    // Looks only for the .txt output.
    bool out_there(const std::string& stem) const { return fs::exists(out / (stem + ".txt")); }

    TempFolder home;
    fs::path dir = home.path() / "Recordings";
    // Inside the watched folder, so the watcher must never take its own outputs as inputs.
    fs::path out = dir / "transcripts"; // inside the watched folder
    FakeLfasr fake;
    std::set<std::string> refused;
    std::set<std::string> slow_names;
    bool slow_released = false;
    int away_for = 0; // calls to /prepare hung up on, as by a service not up yet
    // Held by the handlers and the tests around away_for, slow_names and slow_released.
    std::mutex mutex;
};

struct PiecesCase {
    const char* name;
    const char* timings;
};

// Lets gtest print the case by its name.
void PrintTo(const PiecesCase& pieces, std::ostream* out) {
    *out << pieces.name;
}

class WatchPieces : public WatchTest, public ::testing::WithParamInterface<PiecesCase> {};

// Watched (inotify) and listed (as a network folder is) alike.
TEST_P(WatchPieces, AFileWrittenInThreePiecesIsSentOnceAndWhole) {
    const auto watcher = start({}, GetParam().timings);
    const std::string piece(40000, 'x');
    {
        std::ofstream writing(dir / "talk.wav", std::ios::binary);
        for (int i = 0; i < 3; ++i) {
            writing << piece << std::flush;
            std::this_thread::sleep_for(1s);
        }
    }
    ASSERT_TRUE(eventually([&] { return out_there("talk"); }));
    // Gives a late second send time to show up before counting.
    std::this_thread::sleep_for(1s);
    const std::vector<RecordedRequest> prepares = prepares_of("talk.wav");
    ASSERT_EQ(prepares.size(), 1u);
    EXPECT_EQ(field(prepares[0], "file_len"), std::to_string(3 * piece.size()));
    EXPECT_EQ(file_text(out / "talk.txt"), "Heard talk.wav of 120000 bytes.\n");
    watcher->send(SIGTERM);
    const CliRun run = watcher->wait(10s);
    // The note about listing must appear exactly when inotify is turned off.
    const bool polled = std::string(GetParam().timings).find("inotify=0") != std::string::npos;
    EXPECT_EQ(contains(run.err, "(listed every 0.15 s: inotify cannot see its writes)"), polled)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchPieces,
                         ::testing::Values(PiecesCase{"Watched", quick_timings},
                                           PiecesCase{"Listed", polled_timings}),
                         [](const auto& info) { return std::string(info.param.name); });

// 24 copied files, one renamed in, one already there, a text file and a folder named like audio,
// all with 4 jobs and two formats each.
TEST_F(WatchTest, ABurstARenameAndStrangersEachAsTheyShouldBe) {
    TempFolder elsewhere;
    constexpr int burst = 24;
    for (int i = 0; i < burst; ++i)
        write_file(elsewhere / ("part" + std::to_string(i) + ".mp3"),
                   "recording " + std::to_string(i));
    write_file(elsewhere / "moved.FLAC", "moved in whole");
    write_file(dir / "there-before.opus", "there before the watcher");
    const auto watcher = start({"--jobs", "4", "--format", "txt,srt"});
    for (int i = 0; i < burst; ++i)
        fs::copy_file(elsewhere / ("part" + std::to_string(i) + ".mp3"),
                      dir / ("part" + std::to_string(i) + ".mp3"));
    fs::rename(elsewhere / "moved.FLAC", dir / "moved.FLAC");
    write_file(dir / "notes.txt", "not a recording");
    fs::create_directory(dir / "folder.wav");
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < burst; ++i)
            if (!out_there("part" + std::to_string(i)))
                return false;
        return out_there("moved") && out_there("there-before");
    }));
    EXPECT_TRUE(fs::exists(out / "moved.srt"));
    // Lets any duplicate send show up before counting.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < burst; ++i)
        EXPECT_EQ(prepares_of("part" + std::to_string(i) + ".mp3").size(), 1u) << i;
    EXPECT_EQ(prepares_of("moved.FLAC").size(), 1u);
    // 24 parts plus moved and there-before: no .txt or .srt output was sent back to the service.
    EXPECT_EQ(fake.requests_to("/prepare").size(), burst + 2u) << "the outputs were never inputs";
    watcher->send(SIGTERM);
    const CliRun run = watcher->wait(10s);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "watching " + dir.string())) << run.err;
    EXPECT_TRUE(contains(run.err, (dir / "moved.FLAC").string() + ": taken")) << run.err;
    EXPECT_TRUE(contains(run.err, (dir / "moved.FLAC").string() +
                                      ": done: " + (out / "moved.txt").string() + ", " +
                                      (out / "moved.srt").string()))
        << run.err;
    EXPECT_TRUE(contains(run.err, (dir / "notes.txt").string() + ": not an audio file")) << run.err;
    // The folder named folder.wav is passed over without a word, and no output file gets a report
    // line.
    EXPECT_FALSE(contains(run.err, "folder.wav")) << run.err;
    EXPECT_FALSE(contains(run.err, (out / "part0.txt").string() + ": ")) << run.err;
}

class WatchOutputs : public WatchTest, public ::testing::WithParamInterface<const char*> {};

// Each format's transcript and the temporary file it is written through.
TEST_P(WatchOutputs, TranscriptsWrittenIntoTheWatchedFolderItselfAreNeverInputs) {
    // Set before start, since start passes out as --out: transcripts land beside the audio.
    out = dir;
    const std::string formats = GetParam();
    const auto watcher = start({"--format", formats});
    write_file(dir / "here.wav", "transcribed beside itself");
    // Waits until every format in the comma list has its file.
    ASSERT_TRUE(eventually([&] {
        std::istringstream each(formats);
        for (std::string format; std::getline(each, format, ',');)
            if (!fs::exists(dir / ("here." + format)))
                return false;
        return true;
    }));
    std::this_thread::sleep_for(1500ms);
    watcher->send(SIGTERM);
    const CliRun run = watcher->wait(10s);
    EXPECT_EQ(fake.requests_to("/prepare").size(), 1u);
    EXPECT_FALSE(contains(run.err, "not an audio file")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchOutputs, ::testing::Values("txt,json", "docx,md,srt,vtt"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ',', '_');
                             return name;
                         });

// The refused file is sent once and not again while unchanged; appending to it must bring a second
// /prepare.
TEST_F(WatchTest, ARefusedFileIsNotTriedAgainUntilItChangesAndQuietSaysOnlyThat) {
    refused.insert("bad.wav");
    const auto watcher = start({"--quiet"});
    write_file(dir / "bad.wav", "the service will not have it");
    write_file(dir / "good.wav", "fine");
    ASSERT_TRUE(
        eventually([&] { return out_there("good") && prepares_of("bad.wav").size() == 1; }));
    std::this_thread::sleep_for(2s); // past the time a file is looked at again
    EXPECT_EQ(prepares_of("bad.wav").size(), 1u);
    std::ofstream(dir / "bad.wav", std::ios::app) << ", changed";
    EXPECT_TRUE(eventually([&] { return prepares_of("bad.wav").size() == 2; }));
    watcher->send(SIGTERM);
    const CliRun run = watcher->wait(10s);
    EXPECT_EQ(run.status, 0);
    // --quiet still reports the refusal but leaves out the "watching" line and the good file's
    // lines.
    EXPECT_TRUE(contains(run.err, (dir / "bad.wav").string() +
                                      ": the service refused to create a task for it"))
        << run.err;
    EXPECT_FALSE(contains(run.err, "watching")) << run.err;
    EXPECT_FALSE(contains(run.err, "good.wav")) << run.err;
}

// The replacement comes in by rename at 23 bytes, so a second send and a new transcript with that
// length are expected.
TEST_F(WatchTest, AFileReplacedAfterItWasDoneIsDoneAgain) {
    const auto watcher = start();
    write_file(dir / "memo.m4a", "first take");
    ASSERT_TRUE(eventually([&] { return out_there("memo"); }));
    TempFolder elsewhere;
    write_file(elsewhere / "memo.m4a", "the second, longer take");
    fs::rename(elsewhere / "memo.m4a", dir / "memo.m4a");
    ASSERT_TRUE(eventually([&] { return prepares_of("memo.m4a").size() == 2; }));
    EXPECT_TRUE(
        eventually([&] { return file_text(out / "memo.txt") == "Heard memo.m4a of 23 bytes.\n"; }));
}

// Two watchers share one folder; each renamed file and the refused one must be sent exactly once
// between them.
TEST_F(WatchTest, TwoWatchersOnOneFolderSendEachFileOnce) {
    refused.insert("refused.wav");
    const auto first = start({"--jobs", "3"});
    const auto second = start({"--jobs", "3"});
    TempFolder elsewhere;
    write_file(dir / "refused.wav", "neither watcher sends it again");
    constexpr int files = 16;
    for (int i = 0; i < files; ++i) {
        write_file(elsewhere / ("take" + std::to_string(i) + ".wav"), "take " + std::to_string(i));
        fs::rename(elsewhere / ("take" + std::to_string(i) + ".wav"),
                   dir / ("take" + std::to_string(i) + ".wav"));
    }
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < files; ++i)
            if (!out_there("take" + std::to_string(i)))
                return false;
        return true;
    }));
    std::this_thread::sleep_for(2s); // past the times each looks again at the other's files
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(prepares_of("take" + std::to_string(i) + ".wav").size(), 1u) << i;
    EXPECT_EQ(prepares_of("refused.wav").size(), 1u);
}

// While the watcher's task is held by the slow reply, a batch run on the same file must exit 1
// with the message below.
TEST_F(WatchTest, ABatchGivenAFileTheWatcherSendsLeavesItToTheWatcher) {
    slow_names.insert("shared.wav");
    const auto watcher = start();
    write_file(dir / "shared.wav", "watched and given to a batch");
    ASSERT_TRUE(eventually([&] { return polled("shared.wav"); }));
    const CliRun batch =
        run_cli({"--api", fake.api_root(), (dir / "shared.wav").string()}, home.path());
    EXPECT_EQ(batch.status, 1);
    EXPECT_TRUE(contains(batch.err, "another program is transcribing it now")) << batch.err;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Releasing the task lets the watcher finish it with its single /prepare.
        slow_released = true;
    }
    ASSERT_TRUE(eventually([&] { return out_there("shared"); }));
    EXPECT_EQ(prepares_of("shared.wav").size(), 1u);
}

// SIGTERM while one job is processing and another waits its turn: that one is
// deleted, the finished output is there, and the next start takes the task up.
TEST_F(WatchTest, SigtermEndsAtOnceAndTheNextStartTakesTheTaskUp) {
    slow_names.insert("slow.wav");
    auto watcher = start();
    write_file(dir / "quick.wav", "quick");
    ASSERT_TRUE(eventually([&] { return out_there("quick"); }));
    write_file(dir / "slow.wav", "slow");
    ASSERT_TRUE(eventually([&] { return polled("slow.wav"); }));
    write_file(dir / "gone.wav", "deleted before its turn");
    // 600 ms passes the 400 ms settle time, so gone.wav is seen before it is removed.
    std::this_thread::sleep_for(600ms);
    fs::remove(dir / "gone.wav");
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    watcher->send(SIGTERM);
    const CliRun run = watcher->wait(10s);
    // SIGTERM must end the watcher within 5 s even with a task still processing.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "stopped watching")) << run.err;
    EXPECT_FALSE(out_there("slow"));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        slow_released = true;
    }
    // The new watcher finishes slow.wav without another /prepare and never sends the deleted file.
    watcher = start();
    ASSERT_TRUE(eventually([&] { return out_there("slow"); }));
    EXPECT_EQ(prepares_of("slow.wav").size(), 1u) << "taken up at its task";
    EXPECT_TRUE(prepares_of("gone.wav").empty());
    EXPECT_EQ(prepares_of("quick.wav").size(), 1u);
}

TEST_F(WatchTest, AfterKillNineWhatRanAndWhatArrivedMeanwhileAreDone) {
    slow_names.insert("long.wav");
    auto watcher = start();
    write_file(dir / "long.wav", "a long one");
    ASSERT_TRUE(eventually([&] { return polled("long.wav"); }));
    // SIGKILL leaves no chance to clean up; the restart must still resume long.wav's task and take
    // the file that arrived meanwhile.
    watcher->send(SIGKILL);
    watcher->wait(10s);
    write_file(dir / "meanwhile.wav", "arrived while no one watched");
    {
        const std::lock_guard<std::mutex> lock(mutex);
        slow_released = true;
    }
    watcher = start();
    ASSERT_TRUE(eventually([&] { return out_there("long") && out_there("meanwhile"); }));
    EXPECT_EQ(prepares_of("long.wav").size(), 1u);
    EXPECT_EQ(prepares_of("meanwhile.wav").size(), 1u);
}

// A batch's own wait for the service takes a real tick per try; the watcher
// looks again at a file that failed for it. Either way the file is done.
TEST_F(WatchTest, AServiceNotUpYetIsWaitedFor) {
    // The first two /prepare calls are hung up; the 45 s wait goes past the usual patience for the
    // retries.
    away_for = 2;
    const auto watcher = start();
    write_file(dir / "early.wav", "dropped before the service listens");
    ASSERT_TRUE(eventually([&] { return out_there("early"); }, 45s));
    // "dropped before the service listens" is 34 bytes; a single /merge shows the file was
    // uploaded only once.
    EXPECT_EQ(file_text(out / "early.txt"), "Heard early.wav of 34 bytes.\n");
    EXPECT_EQ(fake.requests_to("/merge").size(), 1u) << "uploaded once";
}

TEST_F(WatchTest, WithoutOutOrWithFilesTheCommandLineIsWrong) {
    // Watching without --out, with files given, or on a folder that does not exist must each exit
    // with status 2.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--watch", dir.string()},
          {"--watch", dir.string(), "--out", out.string(), "a.wav"},
          {"--watch", (dir / "none").string(), "--out", out.string()}}) {
        const CliRun run = run_cli(arguments, home.path());
        EXPECT_EQ(run.status, 2) << run.err;
    }
}

} // namespace
