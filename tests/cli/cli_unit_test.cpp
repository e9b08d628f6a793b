/*
 * Unit tests for the command-line program's parts that run without a service: option parsing and
 * its exact error messages, failure wording, progress lines, terminal text cleaning, the output
 * folder's writing rules, length rounding and the watch helpers. Each test calls the function
 * under test directly; the small helpers in the anonymous namespaces only build inputs or read
 * back files. Tests that touch the disk use a TempFolder. The case-folding test also needs an
 * external vfat tool and a mount, and skips itself where neither can be had.
 */
#include "cli_options.h"
#include "failure_words.h"
#include "folder_watch.h"
#include "library_errands.h"
#include "output_folder.h"
#include "progress_display.h"
#include "temp_folder.h"
#include "terminal_text.h"
#include "transer_api.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// Takes the vector by value so each case can be a brace list; bad input surfaces as the UsageError
// that MistakesAreNamed catches.
CliOptions parsed(std::vector<std::string> arguments) {
    return parse_cli_options(arguments);
}

// Task id "t1" is the one the expected upload line names ("to task t1"); polls defaults to 0,
// which the plain lines show as no poll number.
TransferProgress at(TransferStage stage, int polls = 0) {
    TransferProgress progress;
    progress.stage = stage;
    progress.task_id = "t1";
    progress.polls = polls;
    return progress;
}

} // namespace

TEST(CliOptions, DefaultsAreTheDesktopProgramsOwn) {
    const CliOptions options = parsed({"a.wav"});
    EXPECT_EQ(options.credentials, "result.txt");
    EXPECT_EQ(options.api_root, lfasr_host);
    EXPECT_EQ(options.formats, std::vector<OutputFormat>{OutputFormat::txt});
    EXPECT_EQ(options.library, std::filesystem::path("ruvasto.db"));
    EXPECT_EQ(options.task, CliTask::transcribe);
    EXPECT_EQ(options.jobs, 1u);
    // out_dir is tested through its conversion to bool, so an unset folder counts as false here.
    EXPECT_FALSE(options.out_dir || options.force || options.quiet || options.verbose);
    EXPECT_EQ(options.files, std::vector<std::string>{"a.wav"});
}

// Options may come before or after files, with their value after "=" or as the next argument; the
// lone "--" makes the following "--odd-name.wav" a file.
TEST(CliOptions, ValuesBeforeAndAfterFilesInBothSpellings) {
    const CliOptions options =
        parsed({"--format=srt", "a.wav", "--jobs", "4", "--out=o", "--force", "-q", "-v", "--api",
                "http://h/api", "--credentials", "c.json", "--", "--odd-name.wav"});
    EXPECT_EQ(options.formats, std::vector<OutputFormat>{OutputFormat::srt});
    EXPECT_EQ(options.jobs, 4u);
    EXPECT_EQ(options.out_dir, std::filesystem::path("o"));
    EXPECT_TRUE(options.force && options.quiet && options.verbose);
    EXPECT_EQ(options.api_root, "http://h/api");
    EXPECT_EQ(options.credentials, "c.json");
    EXPECT_EQ(options.files, (std::vector<std::string>{"a.wav", "--odd-name.wav"}));
}

TEST(CliOptions, TheLibrarysErrandsAndSeveralFormats) {
    struct Case {
        std::vector<std::string> arguments;
        CliTask task;
        std::string query;
        long long job_id;
    };
    // "--list=-x" shows that a value joined by "=" is taken even when it begins with '-'; none of
    // these errands accepts files, so files stays empty in every case.
    const Case cases[] = {{{"--list"}, CliTask::list, "", 0},
                          {{"--list", "早会"}, CliTask::list, "早会", 0},
                          {{"--list=-x"}, CliTask::list, "-x", 0},
                          {{"--show", "12", "--format", "srt"}, CliTask::show, "", 12},
                          {{"--resume=7", "--library", "other.db"}, CliTask::resume, "", 7}};
    for (const Case& c : cases) {
        const CliOptions options = parsed(c.arguments);
        EXPECT_EQ(options.task, c.task) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(options.query, c.query);
        EXPECT_EQ(options.job_id, c.job_id);
        EXPECT_TRUE(options.files.empty());
    }
    EXPECT_EQ(parsed({"--resume=7", "--library", "other.db"}).library,
              std::filesystem::path("other.db"));
    // Several formats are accepted only together with --out (see MistakesAreNamed); --no-library
    // leaves library empty, which the bool test below reads as false.
    const CliOptions several =
        parsed({"--format", "srt,txt,json", "--out", "o", "--again", "--no-library", "a.wav"});
    EXPECT_EQ(several.formats, (std::vector<OutputFormat>{OutputFormat::srt, OutputFormat::txt,
                                                          OutputFormat::json}));
    EXPECT_FALSE(several.library);
    EXPECT_TRUE(several.again);
    // Repeated ids keep their first order and lose duplicates: 3, 5, 3, 9 gives {3, 5, 9}.
    // --max-cue is in seconds and is stored in milliseconds: 4.25 becomes 4250.
    const CliOptions shown =
        parsed({"--show", "3", "5", "3", "9", "--out", "o", "--format", "docx,md", "--max-line",
                "30", "--max-lines=1", "--max-cue", "4.25", "--corrections", "c.tsv"});
    EXPECT_EQ(shown.job_ids, (std::vector<long long>{3, 5, 9}));
    EXPECT_EQ(shown.formats, (std::vector<OutputFormat>{OutputFormat::docx, OutputFormat::md}));
    EXPECT_EQ(shown.subtitles.max_line, 30);
    EXPECT_EQ(shown.subtitles.max_lines, 1);
    EXPECT_EQ(shown.subtitles.max_cue_ms, 4250);
    EXPECT_EQ(shown.corrections, std::filesystem::path("c.tsv"));
}

TEST(CliOptions, AfterTheEndOfOptionsEveryArgumentIsAFileTakenWhole) {
    // After the first "--" even "-", "--" and "-q" are file names, so the api and credentials stay
    // at their defaults while the earlier --quiet still applies.
    const CliOptions options = parsed({"--quiet", "a.mp3", "--", "--api=127.0.0.1:1?.mp3",
                                       "--credentials=x.mp3", "-", "--", "-q"});
    EXPECT_EQ(options.files, (std::vector<std::string>{"a.mp3", "--api=127.0.0.1:1?.mp3",
                                                       "--credentials=x.mp3", "-", "--", "-q"}));
    EXPECT_EQ(options.api_root, lfasr_host);
    EXPECT_EQ(options.credentials, "result.txt");
    EXPECT_TRUE(options.quiet);
    // "=" belongs to an option only: a file's name keeps it.
    EXPECT_EQ(parsed({"a=b.mp3"}).files, std::vector<std::string>{"a=b.mp3"});
}

// Each argument list must throw UsageError carrying exactly this message; a list that parses is
// reported by name through ADD_FAILURE.
TEST(CliOptions, MistakesAreNamed) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{}, "no audio file given"},
        {{"--nope", "a"},
         "unknown option --nope (a file whose name begins with '-' goes after '--')"},
        {{"--format", "mp4", "a"}, "--format wants txt, srt, vtt, json, docx or md, not 'mp4'"},
        {{"--jobs", "x", "a"}, "--jobs wants a number, not 'x'"},
        {{"--jobs", "65", "a"}, "--jobs is between 1 and 64"},
        {{"--jobs=0", "a"}, "--jobs is between 1 and 64"},
        {{"a", "--out"}, "--out wants a value"},
        {{"--quiet=yes", "a"}, "--quiet takes no value"},
        {{"--force", "a"}, "--force only goes with --out"},
        {{"--api=", "a"}, "--api wants an address starting with http:// or https://, not ''"},
        {{"--api=127.0.0.1:18799?.mp3", "a.mp3"},
         "--api wants an address starting with http:// or https://, not '127.0.0.1:18799?.mp3'"},
        {{"--api", "file:///etc/passwd", "a"},
         "--api wants an address starting with http:// or https://, not 'file:///etc/passwd'"},
        {{"a.mp3", "-"}, "'-' is no file here (a file whose name begins with '-' goes after '--')"},
        {{"a.mp3", "-b.mp3"},
         "unknown option -b.mp3 (a file whose name begins with '-' goes after '--')"},
        {{"--format", "txt,srt", "a"}, "several formats go with --out: each is a file of its own"},
        {{"--format", "srt,txt,srt", "--out", "o", "a"}, "--format names srt twice"},
        {{"--format", "txt,", "--out", "o", "a"},
         "--format wants txt, srt, vtt, json, docx or md, not ''"},
        {{"--show", "0"}, "--show wants a job id as --list shows it, not '0'"},
        {{"--resume", "12a"}, "--resume wants a job id as --list shows it, not '12a'"},
        {{"--show", "1", "a.wav"}, "--show wants a job id as --list shows it, not 'a.wav'"},
        {{"--resume", "1", "a.wav"}, "--show and --resume take a job id, not files"},
        {{"--show", "1", "2"}, "several jobs go with --out: each is a file of its own"},
        {{"--format", "docx", "a"}, "docx is a file of its own: it goes with --out"},
        {{"--max-line", "0", "a"}, "--max-line wants a number from 1 to 1000, not '0'"},
        {{"--max-lines", "x", "a"}, "--max-lines wants a number from 1 to 20, not 'x'"},
        {{"--max-cue", "0.5", "a"}, "--max-cue wants seconds from 1 to 3600, not '0.5'"},
        {{"--max-cue", "1.", "a"}, "--max-cue wants seconds from 1 to 3600, not '1.'"},
        {{"--list", "one", "two"}, "--list takes one query, not files"},
        {{"--list", "--show", "1"}, "--list, --show and --resume go alone"},
        {{"--no-library", "--list"},
         "--list, --show and --resume read the library; --no-library has none"},
        {{"--again", "--resume", "3"}, "--again goes with audio files"},
        {{"--watch", "in"}, "--watch wants --out, the folder its transcripts go to"},
        {{"--watch", "in", "--out", "o", "a.wav"},
         "--watch takes no files: it transcribes those in its folder"},
        {{"--watch", "in", "--list"}, "--watch goes without --list, --show and --resume"},
        {{"--watch", "in", "--out", "o", "--again"}, "--again goes with audio files, not --watch"},
    };
    // Messages are compared whole with EXPECT_STREQ, so changing any wording in the parser means
    // changing it here too.
    for (const Case& c : cases) {
        try {
            parsed(c.arguments);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const UsageError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // --help and -V parse without any file, unlike the empty list above, which fails with "no
    // audio file given".
    EXPECT_TRUE(parsed({"--help"}).help);
    EXPECT_TRUE(parsed({"-V"}).version);
}

// Walks every integer from 0 through result_too_large as a cause; a set insertion that fails means
// two causes share one wording.
TEST(FailureWords, EveryCauseHasWordsOfItsOwn) {
    std::set<std::string> seen;
    for (int cause = 0; cause <= static_cast<int>(FailureCause::result_too_large); ++cause)
        EXPECT_TRUE(seen.insert(failure_words(static_cast<FailureCause>(cause))).second) << cause;
}

TEST(ProgressLines, OneLinePerStageAndPerPoll) {
    // 3 MiB + 512 KiB = 3670016 bytes, shown as "3.5 MiB"; "done" 0.456 is shown rounded as 46%.
    TransferProgress uploading = at(TransferStage::uploading);
    uploading.bytes_total = 3 * 1024 * 1024 + 512 * 1024;
    uploading.slices_total = 1;
    TransferProgress later_upload = uploading;
    later_upload.bytes_sent = 1024;
    TransferProgress first_poll = at(TransferStage::processing, 1);
    first_poll.service = {{"status", 4}, {"desc", "recognising"}, {"done", 0.456}};
    first_poll.next_poll = std::chrono::system_clock::now() + std::chrono::seconds(10);

    struct Step {
        TransferProgress progress;
        std::optional<std::string> line;
    };
    // nullopt marks a progress that must print nothing: only bytes sent changed, the same poll
    // came again, or the stage is ended.
    const Step steps[] = {
        {at(TransferStage::preparing), "f: preparing"},
        {uploading, "f: uploading 3.5 MiB in 1 slice to task t1"},
        {later_upload, std::nullopt},
        {at(TransferStage::merging), "f: merging"},
        {at(TransferStage::processing), "f: processing"},
        {first_poll, "f: processing, poll 1: recognising 46%, next poll in 10 s"},
        {first_poll, std::nullopt},
        {at(TransferStage::processing, 2), "f: processing, poll 2"},
        {at(TransferStage::fetching), "f: fetching the result"},
        {at(TransferStage::ended), std::nullopt},
    };
    // Each step's line is judged against the step before it, so the order of the table is part of
    // what is tested.
    std::optional<TransferProgress> previous;
    for (const Step& step : steps) {
        EXPECT_EQ(plain_progress_line("f", step.progress, previous), step.line)
            << stage_name(step.progress.stage);
        previous = step.progress;
    }
}

TEST(ProgressLines, LiveTextShowsRateAndCountdown) {
    TransferProgress uploading = at(TransferStage::uploading);
    uploading.bytes_total = 20 * 1024 * 1024;
    uploading.bytes_sent = 5 * 1024 * 1024;
    const auto now = std::chrono::system_clock::now();
    // Read as elapsed seconds, the 2.0 gives the shown rate: 5 MiB over 2.0 s is 2.5 MiB/s.
    EXPECT_EQ(live_progress_text(uploading, 2.0, now), "uploading  5.0/20.0 MiB  2.5 MiB/s");

    TransferProgress polling = at(TransferStage::processing, 3);
    polling.service = {{"status", 3}, {"desc", "queued"}};
    // 6.2 s left is shown as 7 s, so the countdown rounds up; a poll time already past is shown as
    // 0 s, not a negative count.
    polling.next_poll = now + std::chrono::milliseconds(6200);
    EXPECT_EQ(live_progress_text(polling, 0, now), "processing  queued  next poll in 7 s");
    polling.next_poll = now - std::chrono::seconds(1);
    EXPECT_EQ(live_progress_text(polling, 0, now), "processing  queued  next poll in 0 s");
    // With no service reply and no next poll, only the stage name is left.
    polling.service = nullptr;
    polling.next_poll.reset();
    EXPECT_EQ(live_progress_text(polling, 0, now), "processing");
}

// Both modes replace control and bidi characters with U+FFFD; only the line mode also replaces
// newline and tab, which a transcript keeps.
TEST(TerminalText, ControlsAndBidiBecomeReplacementCharacters) {
    const std::string r = "\uFFFD";
    struct Case {
        std::string text;
        std::string line;       // as one line of ours
        std::string transcript; // as a transcript
    };
    const std::vector<Case> cases = {
        {"plain 中文 text", "plain 中文 text", "plain 中文 text"},
        {"a\nb\tc", "a" + r + "b" + r + "c", "a\nb\tc"},
        {"\033[2J\r\x7f", r + "[2J" + r + r, r + "[2J" + r + r},
        {"\u0085\u009B", r + r, r + r}, // C1, as UTF-8
        {"\u202A\u202E\u2066\u2069", r + r + r + r, r + r + r + r},
        {"\u2029\u2067x", "\u2029" + r + "x", "\u2029" + r + "x"},
        {"\x9b\xc0\xaf\xed\xa0\x80z", r + r + r + r + r + r + "z", r + r + r + r + r + r + "z"},
        {std::string("a\0b", 3), "a" + r + "b", "a" + r + "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(for_terminal(c.text, TerminalText::line), c.line) << c.text;
        EXPECT_EQ(for_terminal(c.text, TerminalText::transcript), c.transcript) << c.text;
    }
}

namespace {

// Reads the file's bytes whole; a missing file gives an empty string.
std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps only the permission bits and returns 0 when stat fails, so a missing file never matches an
// expected mode.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Counts the folder's entries, which shows whether a temporary file was left behind.
std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

} // namespace

// The constructor finds nothing in the way, then a file appears: an unforced write must throw and
// leave that file and the folder untouched.
TEST(OutputFolder, AFileThatAppearedAfterTheCheckIsLeftAloneUnlessForced) {
    const TempFolder dir;
    const OutputFolder folder(dir.path(), {OutputFormat::txt}, false, {"a.wav"});
    ASSERT_FALSE(folder.in_the_way("a.wav"));
    std::ofstream(dir / "a.txt") << "someone else's";
    std::filesystem::permissions(dir / "a.txt", std::filesystem::perms(0640));
    EXPECT_THROW(folder.write("a.wav", {"ours"}), std::runtime_error);
    EXPECT_EQ(text_of(dir / "a.txt"), "someone else's");
    EXPECT_EQ(entries_in(dir.path()), 1u); // no temporary left behind

    // A forced write replaces the content yet keeps the 0640 mode the existing file had.
    const OutputFolder forced(dir.path(), {OutputFormat::txt}, true, {"a.wav"});
    forced.write("a.wav", {"ours"});
    EXPECT_EQ(text_of(dir / "a.txt"), "ours");
    EXPECT_EQ(mode_of(dir / "a.txt"), 0640u);
}

TEST(OutputFolder, NewFilesFollowTheUmask) {
    // umask 077 gives 0600 and 022 gives 0644, that is 0666 minus the mask; the old umask is
    // restored before the check.
    for (const auto& [mask, mode] : {std::pair<mode_t, unsigned>{077, 0600}, {022, 0644}}) {
        const mode_t before = ::umask(mask);
        const TempFolder dir;
        OutputFolder(dir.path(), std::vector<OutputFormat>{OutputFormat::txt}, false, {"a.wav"})
            .write("a.wav", {"x"});
        ::umask(before);
        EXPECT_EQ(mode_of(dir / "a.txt"), mode) << std::oct << mask;
    }
}

// A vfat image, mounted by the kernel or else through FUSE where the machine
// lets us; the test is skipped elsewhere.
class VfatImage {
  public:
    // Makes a 2048-block vfat image, then tries a kernel loop mount and, failing that, fusefat; if
    // any step fails, mount_ stays none and the test using it skips.
    VfatImage() {
        const std::string image = (dir_ / "drive.img").string();
        std::filesystem::create_directory(mount_point_);
        const std::string make = "mkfs.vfat -C " + image + " 2048 >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            return;
        const std::string at = " " + image + " " + mount_point_.string() + " >/dev/null 2>&1";
        if (std::system(("mount -o loop" + at).c_str()) == 0)
            mount_ = Mount::kernel;
        else if (std::system(("fusefat -o rw+" + at).c_str()) == 0)
            mount_ = Mount::fuse;
    }
    VfatImage(const VfatImage&) = delete;
    VfatImage& operator=(const VfatImage&) = delete;
    // Unmounts in the way it was mounted; this runs before dir_ is destroyed, so the image is no
    // longer in use when its folder goes.
    ~VfatImage() {
        if (mount_ == Mount::kernel)
            ::umount(mount_point_.c_str());
        else if (mount_ == Mount::fuse)
            std::system(("fusermount -u " + mount_point_.string() + " >/dev/null 2>&1").c_str());
    }

    bool mounted() const { return mount_ != Mount::none; }
    const std::filesystem::path& path() const { return mount_point_; }

  private:
    enum class Mount { none, kernel, fuse };

    // Must be declared before mount_point_, whose initializer is built from it.
    TempFolder dir_;
    std::filesystem::path mount_point_ = dir_ / "drive";
    Mount mount_ = Mount::none;
};

// On the temp folder the two names are accepted as different files; on vfat both map to one
// Talk.txt, so the constructor must refuse them.
TEST(OutputFolder, NamesDifferingOnlyInCaseCollideOnACaseFoldingDrive) {
    const TempFolder plain;
    EXPECT_NO_THROW(
        OutputFolder(plain.path(), {OutputFormat::txt}, false, {"Talk.mp3", "talk.wav"}));
    const VfatImage drive;
    if (!drive.mounted())
        GTEST_SKIP() << "no vfat image can be made and mounted here";
    try {
        OutputFolder(drive.path(), {OutputFormat::txt}, false, {"Talk.mp3", "talk.wav"});
        ADD_FAILURE() << "accepted two files that write one";
    } catch (const UsageError& error) {
        EXPECT_TRUE(std::string(error.what()).find("two files would both write") !=
                    std::string::npos)
            << error.what();
    }
    // Such a drive keeps no modes and may keep no links: an output is still
    // written, and one already there is still left alone.
    const OutputFolder folder(drive.path(), {OutputFormat::txt}, false, {"Talk.mp3"});
    folder.write("Talk.mp3", {"第一"});
    EXPECT_EQ(text_of(drive.path() / "Talk.txt"), "第一");
    EXPECT_THROW(folder.write("Talk.mp3", {"第二"}), std::runtime_error);
    EXPECT_EQ(text_of(drive.path() / "Talk.txt"), "第一");
}

// Rounds to the nearest second with halves going up (499 ms gives 00:00, 500 ms gives 00:01); from
// 3599500 ms the rounded 3600 s switches to the hours form 1:00:00.
TEST(JobLines, ALengthIsRoundedAsTheWindowRoundsIt) {
    const std::vector<std::pair<std::int64_t, std::string>> table = {
        {0, "00:00"},       {499, "00:00"},       {500, "00:01"},         {203'400, "03:23"},
        {203'500, "03:24"}, {3'599'499, "59:59"}, {3'599'500, "1:00:00"}, {3'723'000, "1:02:03"}};
    for (const auto& [ms, text] : table)
        EXPECT_EQ(rounded_length(ms), text) << ms;
}

// Only the extension counts, in any case: a dotfile with .mp3 is audio, while a bare "mp3" or a
// trailing ".part" is not.
TEST(Watch, AudioNamesByTheirFiveExtensionsInAnyCase) {
    for (const char* name : {"a.mp3", "b.WAV", "c.Flac", "d.m4a", "e.OPUS", ".hidden.mp3"})
        EXPECT_TRUE(is_audio_name(name)) << name;
    for (const char* name : {"notes.txt", "mp3", "a.mp3.part", "a.ogg", "wav"})
        EXPECT_FALSE(is_audio_name(name)) << name;
}

TEST(Watch, ALocalFolderIsNoNetworkFileSystem) {
    const TempFolder dir;
    EXPECT_FALSE(on_network_file_system(dir.path()));
}

// A null setting gives the defaults; the text is comma-separated key=milliseconds pairs, and a
// missing value, a negative number, an unknown key or a unit suffix each throw UsageError.
TEST(Watch, TimingsComeFromTheTestSettingOrAreTheDefaults) {
    const WatchTimings defaults = watch_timings(nullptr);
    EXPECT_EQ(defaults.settle, std::chrono::seconds(5));
    EXPECT_EQ(defaults.poll, std::chrono::seconds(2));
    EXPECT_TRUE(defaults.inotify);
    const WatchTimings lowered = watch_timings("settle=300,poll=50,inotify=0");
    EXPECT_EQ(lowered.settle, std::chrono::milliseconds(300));
    EXPECT_EQ(lowered.poll, std::chrono::milliseconds(50));
    EXPECT_FALSE(lowered.inotify);
    for (const char* wrong : {"settle", "settle=-1", "later=5", "poll=5s"})
        EXPECT_THROW(watch_timings(wrong), UsageError) << wrong;
}
