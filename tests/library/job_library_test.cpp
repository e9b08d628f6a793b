/*
 * Tests for JobLibrary, which keeps transcription jobs in a SQLite file: how the file is made,
 * migrated from older versions, opened read-only when a newer program wrote it, or set aside when
 * unusable; how several openers and processes claim jobs; how jobs are found by text or file name
 * and shown as excerpts; and how removal, edits, speaker names, corrections and file identity are
 * kept. Helpers reach the file through separate connections, as another program would, and read
 * the raw bytes of the database and its -wal file. Migration tests build a file at an older
 * version with create_at_version, insert rows in that version's layout, then open it with the
 * current code. Tests with fork pass a job id back through a pipe, and the child pauses until it
 * is killed.
 */
#include "job_journal.h"
#include "job_library.h"
#include "temp_folder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A file that cannot be opened gives an empty string, because the stream fails and the two
// iterators are equal from the start.
std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs SQL on the file behind the library's back, as another program might.
void poke(const std::filesystem::path& file, const std::string& sql) {
    // The gtest ASSERT macros return from the enclosing function, so poke must return void; a
    // failed open ends the helper before exec runs.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Gives this separate connection the library's own SQL functions; the version-one test at its
    // end reads the file without them, as a plain shell would.
    add_library_functions(db);
    // EXPECT rather than ASSERT, so the connection is still closed when the statement fails; the
    // streamed SQL names the statement that failed.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

// A job that ended with this text and one sentence per piece.
long long finished_job(JobLibrary& library, const std::string& path, const std::string& text) {
    // FileSnapshot lists the size in bytes and then the modification time in nanoseconds, as the
    // migration test for the file index shows: a row with bytes 10 and mtime_ns 5 is found with
    // {10, 5}.
    const long long id = library.create_job(path, FileSnapshot{1000, 1}, 1);
    std::vector<Sentence> sentences;
    std::int64_t at = 0;
    // A single sentence from 0 to 1500 ms, which is why duration_ms reads 1500 once the file is
    // opened again.
    sentences.push_back({at, at + 1500, text, ""});
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text,
                        views_of(sentences), 2);
    return id;
}

// Bytes in hex digits, as the search index keeps a pair of characters.
std::string hex_of(const std::string& bytes) {
    // Each byte becomes two digits, high nibble first: the byte 0xE5 becomes "e5", so a three-byte
    // UTF-8 character becomes six digits.
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        // Cast to unsigned first, so a byte of 0x80 or above shifts as 8 to 15 and not as a
        // negative value.
        const auto c = static_cast<unsigned char>(byte);
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

// Only the first 100 jobs of the list are read, in the order list gives them, newest first, which
// is why the expected id lists below run from the last job made to the first.
std::vector<long long> found(JobLibrary& library, const std::string& query) {
    std::vector<long long> ids;
    for (const StoredJob& job : library.list(query, 0, 100).jobs)
        ids.push_back(job.id);
    return ids;
}

} // namespace

// The file is made when the first JobLibrary opens it, and the braces close it before its mode and
// schema version are read.
TEST(JobLibrary, CreatesItsFileForItsOwnerOnlyAtTheNewestSchema) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    { JobLibrary library(file); }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    // user_version is where the library stores its schema version, so a new file is already at the
    // newest one.
    EXPECT_EQ(sqlite3_column_int(version, 0), JobLibrary::schema_version());
    sqlite3_finalize(version);
    sqlite3_close(db);
}

// Opening a missing file and setting user_version to 0 makes an empty SQLite database, so the
// library finds version 0 and runs every migration step.
TEST(JobLibrary, MigratesAnEmptyFileAndKeepsJobsAcrossOpenings) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    // Version 0: a database SQLite made, with nothing of ours in it yet.
    poke(file, "PRAGMA user_version = 0");
    long long id = 0;
    {
        JobLibrary library(file);
        // A path and text made of multi-byte UTF-8 characters, so the round trip also covers text
        // that is not ASCII.
        id = finished_job(library, "/a/录音.wav", "今天天气很好");
    }
    JobLibrary again(file);
    const std::optional<StoredJob> job = again.job(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->text, "今天天气很好");
    EXPECT_EQ(job->outcome, StoredOutcome::completed);
    EXPECT_EQ(job->duration_ms, 1500);
    // An older version in the file leaves the library writable; only a newer version makes it
    // read-only, as the next test shows.
    EXPECT_FALSE(again.info().read_only);
}

TEST(JobLibrary, KeepsEachSentenceWithItsSpeaker) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    const long long id = library.create_job("/a.wav", FileSnapshot{1, 1}, 1);
    // parse_sentences reads bg and ed as the start and end in ms, onebest as the text and speaker
    // as given.
    const std::vector<Sentence> sentences =
        parse_sentences(R"([{"bg":0,"ed":1,"onebest":"甲","speaker":"2"},)"
                        R"({"bg":1,"ed":2,"onebest":"乙","speaker":"0"}])");
    const std::string text = "甲乙";
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text,
                        views_of(sentences), 2);
    const std::vector<Sentence> kept = library.sentences(id);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, "甲");
    EXPECT_EQ(kept[0].speaker, "2");
    // A speaker of "0" reads back as empty, while "2" is kept as given.
    EXPECT_EQ(kept[1].speaker, "");
}

TEST(JobLibrary, OpensANewerProgramsLibraryReadOnlyAndWritesNothing) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    long long kept = 0;
    {
        JobLibrary library(file);
        kept = finished_job(library, "/a.wav", "旧的文本");
    }
    // One version past the library's newest, as a newer program would leave it.
    poke(file, "PRAGMA user_version = " + std::to_string(JobLibrary::schema_version() + 1));
    // The raw bytes before the read-only opening, compared at the end to show nothing at all was
    // written.
    const std::string before = file_bytes(file);
    JobLibrary library(file);
    EXPECT_TRUE(library.info().read_only);
    EXPECT_EQ(library.job(kept)->text, "旧的文本");
    // A read-only library still hands out an id, larger than any in the file, but the job is never
    // stored: job(unkept) finds nothing afterwards.
    const long long unkept = library.create_job("/b.wav", std::nullopt, 5);
    EXPECT_GT(unkept, kept);
    const std::string text = "新的";
    library.journal_end(unkept, StoredOutcome::completed, FailureCause::none, &text, {}, 6);
    // Removal is refused too, so the job stays in the file.
    EXPECT_FALSE(library.remove(kept));
    EXPECT_FALSE(library.job(unkept));
    EXPECT_EQ(file_bytes(file), before);
}

TEST(JobLibrary, SetsAnUnusableFileAsideAndStartsANewOne) {
    // Two ways a file fails to open as a library: bytes that are not a database at all, and
    // SQLite's 16-byte header followed by 4000 bytes that make no valid page.
    const std::vector<std::string> unusable{
        "not a database at all, only text",
        std::string("SQLite format 3\0", 16) + std::string(4000, '\x01'),
    };
    for (const std::string& bytes : unusable) {
        TempFolder dir;
        const auto file = dir / library_file_name;
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the library opens the file.
        std::ofstream(file, std::ios::binary) << bytes;
        JobLibrary library(file);
        const LibraryInfo info = library.info();
        ASSERT_TRUE(info.set_aside);
        // rfind with a start of 0 can only match at position 0, so this is a starts-with test; 0u
        // means the name begins with the prefix.
        EXPECT_EQ(std::filesystem::path(*info.set_aside)
                      .filename()
                      .string()
                      .rfind("ruvasto.db.damaged-", 0),
                  0u);
        // Only the length of the name is checked against the dated pattern, 34 characters, not the
        // digits themselves.
        EXPECT_EQ(std::filesystem::path(*info.set_aside).filename().string().size(),
                  std::string("ruvasto.db.damaged-YYYYMMDD-HHMMSS").size());
        // The set-aside file keeps the exact bytes that could not be used, while a new empty
        // library takes its place.
        EXPECT_EQ(file_bytes(*info.set_aside), bytes);
        EXPECT_EQ(info.jobs, 0);
        EXPECT_FALSE(info.read_only);
        // The new library takes a finished job without error, so it is writable.
        finished_job(library, "/a.wav", "新的开始");
    }
}

TEST(JobLibrary, TwoOpenersShareTheFileAndEachClaimsOnlyWhatNobodyRuns) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary first(file);
    JobLibrary second(file);
    // Two openers in one process insert into the same jobs table, so their ids differ and a list
    // from either counts both.
    const long long a = first.create_job("/a.wav", std::nullopt, 1);
    const long long b = second.create_job("/b.wav", std::nullopt, 2);
    EXPECT_NE(a, b);
    EXPECT_EQ(first.list("", 0, 10).total, 2);
    // Both belong to this living process, so neither opener takes them over.
    EXPECT_TRUE(second.claim_unfinished().empty());
    // Once every job's runner is overwritten, the first claim takes both jobs and the second finds
    // none left, so a job is claimed by one opener only.
    poke(file, "UPDATE jobs SET runner = '1:0'");
    EXPECT_EQ(first.claim_unfinished().size(), 2u);
    EXPECT_TRUE(second.claim_unfinished().empty());
}

// The library is made once and closed, so the file exists at the newest schema before another
// connection locks it.
TEST(JobLibrary, AnswersOtherCallsWhileItsAwaitedFileIsOpenedAndSwapsItInOnce) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    { JobLibrary made(file); }
    // Another program holds a write transaction: opening waits on it.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so the library's opening of the file has to
    // wait until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // awaiting returns a library whose file is not yet open; open_awaited does the opening and may
    // block.
    std::unique_ptr<JobLibrary> library = JobLibrary::awaiting(file);
    std::atomic<int> opened{0};
    std::atomic<int> returned{0};
    // Both threads call open_awaited on the same library; opened counts the calls that report
    // success and returned counts the calls that have come back at all.
    const auto open = [&] {
        if (library->open_awaited())
            ++opened;
        ++returned;
    };
    std::thread one(open);
    std::thread other(open);
    // The 300 ms pause gives both threads time to reach the lock; the checks that follow rely on
    // the holder still having it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Its result is not used: the call only shows that data_version answers while the opening is
    // blocked.
    library->data_version();
    EXPECT_TRUE(library->info().awaiting);
    // While awaiting, list answers at once with an empty page rather than waiting for the file.
    EXPECT_EQ(library->list("", 0, 10).total, 0);
    // Zero after 300 ms shows both open_awaited calls were still blocked on the holder's
    // transaction.
    EXPECT_EQ(returned, 0) << "the calls waited for the opening";
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    one.join();
    other.join();

    // Both callers report success, though the library keeps only one connection.
    EXPECT_EQ(opened, 2);
    EXPECT_FALSE(library->info().awaiting);
    const long long id = finished_job(*library, "/kept.wav", "等到了");
    EXPECT_EQ(library->job(id)->text, "等到了");
    // Closing the library leaves the openers table empty, including any row of the connection that
    // was not kept.
    library.reset();
    // The connection that lost the race left nobody signed in behind it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* openers = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM openers", -1, &openers, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(openers), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(openers, 0), 0);
    sqlite3_finalize(openers);
    sqlite3_close(db);
    // A fresh opener finds the job by its text, so it was written to the file and not only kept in
    // memory.
    EXPECT_EQ(JobLibrary(file).list("等到", 0, 10).total, 1);
}

TEST(JobLibrary, FindsJobsByTextOrFileNameWhateverTheCaseOfLatinLetters) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    const long long weather = finished_job(library, "/rec/早会.wav", "今天天气很好，我们开会");
    const long long english = finished_job(library, "/rec/Standup.mp3", "The Quarterly numbers");
    const long long meeting = finished_job(library, "/rec/other.wav", "会议记录：天气");
    // Holds % and _, which would be wildcards in SQL LIKE; the cases below show they are matched
    // as plain characters.
    const long long percent = finished_job(library, "/rec/q3.wav", "完成了50%的a_b目标");
    // Characters of four bytes make pairs of eight.
    const long long wide = finished_job(library, "/rec/wide.wav", "采访🎤𠀀开始");
    struct Case {
        std::string query;
        std::vector<long long> ids;
    };
    // Expected ids run newest first. "HE" finds english by its text and meeting only by its file
    // name, other.wav; "q" finds percent by its file name, q3.wav; "气会" finds nothing because the
    // two characters are never next to each other; "a%b" and "5_%" find nothing because % and _
    // match only themselves; a lone double quote finds nothing; the empty query lists all five
    // jobs.
    const std::vector<Case> cases{
        {"会", {meeting, weather}},
        {"天气", {meeting, weather}},
        {"天气很", {weather}},
        {"天气很好", {weather}},
        {"q", {percent, english}},
        {"HE", {meeting, english}},
        {"quarterly", {english}},
        {"QUARTERLY NUMBERS", {english}},
        {"standup", {english}},
        {"早会", {weather}},
        {"早会.wav", {weather}},
        {"0%的a", {percent}},
        {"50%", {percent}},
        {"%", {percent}},
        {"_", {percent}},
        {"A_B", {percent}},
        {"a%b", {}},
        {"5_%", {}},
        {"很好，我", {weather}},
        {"气会", {}},
        {"访🎤", {wide}},
        {"🎤𠀀", {wide}},
        {"访🎤𠀀开", {wide}},
        {"🎤🎤", {}},
        {"没有这个", {}},
        {"\"", {}},
        {"", {wide, percent, meeting, english, weather}},
    };
    // Three views of one query must agree: the ids listed, the total count and finds for each
    // single job.
    for (const Case& c : cases) {
        EXPECT_EQ(found(library, c.query), c.ids) << c.query;
        EXPECT_EQ(library.list(c.query, 0, 100).total, static_cast<long long>(c.ids.size()))
            << c.query;
        for (const long long id : {weather, english, meeting, percent, wide})
            EXPECT_EQ(library.finds(id, c.query),
                      std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end())
                << c.query << " in job " << id;
    }
}

// 100 characters on each side of the match, each three bytes in UTF-8, so the excerpt is cut well
// inside the text.
TEST(JobLibrary, ExcerptsShowTheMatchWithItsContext) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "一";
    text += "目标词";
    for (int i = 0; i < 100; ++i)
        text += "二";
    finished_job(library, "/a.wav", text);
    std::string context_before;
    std::string context_after;
    for (int i = 0; i < 40; ++i) {
        context_before += "一";
        context_after += "二";
    }
    // The excerpt keeps 40 characters before and after the match, so 40 of each on either side of
    // the matched word.
    EXPECT_EQ(library.list("目标词", 0, 1).jobs.at(0).excerpt,
              context_before + "目标词" + context_after);
    // With no query the excerpt is the start of the text: 120 characters of three bytes each, so
    // 360 bytes.
    EXPECT_EQ(library.list("", 0, 1).jobs.at(0).excerpt, text.substr(0, 120 * 3));
}

TEST(JobLibrary, AnExcerptStartsAtAWholeWord) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    // Forty characters back from the match land inside "discuss".
    finished_job(library, "/a.wav",
                 "In the first part we discuss the replay that you run before the screenplay.");
    // "screenplay" begins at character 64, and 64 minus 40 is 24, inside "discuss" (characters 21
    // to 27); the excerpt moves forward to the next word, "the" at 29.
    EXPECT_EQ(library.list("screenplay", 0, 1).jobs.at(0).excerpt,
              "the replay that you run before the screenplay.");
}

TEST(JobLibrary, ListsNewestFirstAPageAtATime) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    std::vector<long long> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(finished_job(library, "/" + std::to_string(i) + ".wav", "文本"));
    // The arguments are the query, an offset in rows and a page size: offset 1 skips ids[4], the
    // newest, and a size of 2 gives ids[3] and ids[2].
    const LibraryPage page = library.list("", 1, 2);
    EXPECT_EQ(page.total, 5);
    ASSERT_EQ(page.jobs.size(), 2u);
    EXPECT_EQ(page.jobs[0].id, ids[3]);
    EXPECT_EQ(page.jobs[1].id, ids[2]);
}

TEST(JobLibrary, QueuedJobsAreKeptTogetherAndAreNoHistoryUntilTheyStart) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary library(file);
    const long long done = finished_job(library, "/rec/done.wav", "queue words");
    // One call stores both queued jobs, with consecutive ids after every existing one; a snapshot
    // of nullopt is also accepted.
    const std::vector<long long> ids = library.enqueue_jobs(
        {{"/rec/queue-a.wav", FileSnapshot{10, 1}}, {"/rec/queue-b.wav", std::nullopt}}, 5);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_LT(done, ids[0]);
    EXPECT_EQ(ids[1], ids[0] + 1);
    // Read through a second opener, so the queued job is in the file and not only in this
    // library's memory.
    const std::optional<StoredJob> waiting = JobLibrary(file).job(ids[0]);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->progress.stage, TransferStage::queued);
    EXPECT_EQ(waiting->outcome, StoredOutcome::running);
    EXPECT_EQ(waiting->bytes, 10);
    EXPECT_EQ(waiting->created_ms, 5);
    // Neither the list, its count, a search nor the info counts a waiting job.
    EXPECT_EQ(found(library, ""), std::vector<long long>{done});
    // The waiting job's file name holds "queue", yet neither the search nor the count finds it
    // until it starts.
    EXPECT_EQ(library.list("", 0, 10).total, 1);
    EXPECT_EQ(found(library, "queue"), std::vector<long long>{done});
    EXPECT_EQ(library.list("qu", 0, 10).total, 1);
    EXPECT_FALSE(library.finds(ids[0], "queue"));
    EXPECT_FALSE(library.finds(ids[0], ""));
    EXPECT_EQ(library.info().jobs, 1);

    // restart_job turns the queued job into a started one, and from then on it is listed, searched
    // and counted.
    library.restart_job(ids[0], FileSnapshot{10, 1}, 6);
    EXPECT_EQ(found(library, ""), (std::vector<long long>{ids[0], done}));
    EXPECT_EQ(library.info().jobs, 2);
}

TEST(JobLibrary, ARemovedJobsTextIsNowhereInTheFileOrItsJournal) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary library(file);
    const std::string secret_text = "SECRETMARKER机密会议内容";
    const long long keep = finished_job(library, "/keep.wav", "留下的文本 keepme");
    const long long gone = finished_job(library, "/gone-file.wav", secret_text);
    ASSERT_EQ(found(library, "机密会议"), std::vector<long long>{gone});
    // The first removal reports true, the second false because nothing is left to remove.
    EXPECT_TRUE(library.remove(gone));
    EXPECT_FALSE(library.remove(gone));
    EXPECT_FALSE(library.job(gone));
    EXPECT_TRUE(library.sentences(gone).empty());
    EXPECT_TRUE(found(library, "机密会议").empty());
    EXPECT_TRUE(found(library, "SECRETMARKER").empty());
    EXPECT_EQ(found(library, "keepme"), std::vector<long long>{keep});
    // A job made after the removal gets a larger id, so removed ids are not handed out again.
    EXPECT_GT(finished_job(library, "/next.wav", "下一个"), gone);
    // The index keeps a pair of characters in hex digits, the first of them
    // perhaps shared with the term before it: the rest is looked for.
    const std::string pair_in_index = hex_of("密会").substr(4);
    // The database and its write-ahead log are both searched, since either can hold data that was
    // written. The index needle is "密会" in hex: six bytes give twelve digits, and substr(4) keeps
    // the last eight.
    for (const char* suffix : {"", "-wal"}) {
        const std::string bytes = file_bytes(file.string() + suffix);
        for (const std::string& needle : {std::string("SECRETMARKER"), std::string("机密会议"),
                                          std::string("gone-file"), pair_in_index})
            EXPECT_EQ(bytes.find(needle), std::string::npos) << suffix << " " << needle;
    }
}

TEST(JobLibrary, ReadsBackSentencesThatLieInTheTextAndThoseThatDoNot) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary library(file);
    const long long id = library.create_job("/a.wav", FileSnapshot{1, 1}, 1);
    // Five sentences: three that occur in the text, one empty, and one whose text is nowhere in
    // it.
    const std::vector<Sentence> sentences{{0, 10, "第一句。", "1"},
                                          {10, 20, "", ""},
                                          {20, 30, "Second one. ", ""},
                                          {30, 40, "不在文本里", ""},
                                          {40, 50, "第三句", "2"}};
    // The text joins its sentences with a newline and a blank. The WAL check below compares the
    // first and last place of "第三句": they are equal only when those bytes occur at most once, both
    // npos when they do not occur.
    const std::string text = "第一句。\nSecond one. 第三句";
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text,
                        views_of(sentences), 2);
    // All five come back with their text, times and speaker, whether or not they lie in the text.
    const std::vector<Sentence> kept = library.sentences(id);
    ASSERT_EQ(kept.size(), sentences.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].text, sentences[i].text) << i;
        EXPECT_EQ(kept[i].bg_ms, sentences[i].bg_ms) << i;
        EXPECT_EQ(kept[i].ed_ms, sentences[i].ed_ms) << i;
        EXPECT_EQ(kept[i].speaker, sentences[i].speaker) << i;
    }
    // The duration is the end of the last sentence, 50 ms.
    EXPECT_EQ(library.job(id)->duration_ms, 50);
    // Only the sentence that is not in the text keeps a copy of its own.
    EXPECT_EQ(file_bytes(file.string() + "-wal").find("第三句"),
              file_bytes(file.string() + "-wal").rfind("第三句"));
    // An id with no job gives an empty list, not an error.
    EXPECT_TRUE(library.sentences(id + 1).empty());
}

TEST(JobLibrary, AChangedTextIsFoundByItsNewWordsAndItsSentencesStay) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary library(file);
    const long long id = finished_job(library, "/a.wav", "旧的说法");
    finished_job(library, "/b.wav", "别的");
    // Taken up again and ended with another text, as a job resumed on the user's word.
    library.reopen_for_polling(id, 3);
    // The new text shares no pair with the old, so the searches below show the old pairs were
    // dropped from the index.
    const std::string changed = "新的说法和更多";
    // A braced list of sentences is passed directly here, without views_of.
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &changed,
                        {{0, 5, "新的说法", ""}, {5, 9, "和更多", ""}}, 4);
    EXPECT_TRUE(found(library, "旧的").empty());
    EXPECT_EQ(found(library, "新的"), std::vector<long long>{id});
    EXPECT_EQ(found(library, "和更多"), std::vector<long long>{id});
    EXPECT_EQ(library.sentences(id).at(1).text, "和更多");
    // Another program edits the text itself: the sentences placed in it stay as they were.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    add_library_functions(db);
    // An UPDATE on the text from a connection that is not the library's; add_library_functions
    // above lets it run on this connection.
    const std::string edit = "UPDATE jobs SET text = '改过的' WHERE id = " + std::to_string(id);
    EXPECT_EQ(sqlite3_exec(db, edit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    // The index is the library's to keep; what it held is still checked against the text.
    EXPECT_TRUE(found(library, "新的").empty());
    // The sentences are not tied to the edited text: both keep the text they were ended with.
    const std::vector<Sentence> kept = library.sentences(id);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, "新的说法");
    EXPECT_EQ(kept[1].text, "和更多");
}

TEST(JobLibrary, ConvertsAVersionOneLibraryAndFindsTheSame) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    // create_at_version builds the file as version 1 left it, so the inserts below use that
    // version's columns, with each sentence's text in its own row.
    JobLibrary::create_at_version(file, 1);
    // Job 2's text contains a real newline, and job 3 failed with no text, its words only in a
    // sentence.
    poke(file, R"sql(
INSERT INTO jobs (id, path, file_name, bytes, created_ms, started_ms, stage, outcome, text)
VALUES (1, '/r/早会.wav', '早会.wav', 1, 1, 1, 'ended', 'completed', '今天天气很好。The Numbers'),
       (2, '/r/b.wav', 'b.wav', 1, 2, 2, 'ended', 'completed', '甲
乙'),
       (3, '/r/c.wav', 'c.wav', 1, 3, 3, 'ended', 'failed', NULL);
INSERT INTO sentences (job_id, seq, bg_ms, ed_ms, text, speaker)
VALUES (1, 1, 0, 10, '今天天气很好。', '1'), (1, 2, 10, 20, 'The Numbers', NULL),
       (2, 1, 0, 5, '甲', NULL), (2, 2, 5, 9, '乙', '2'), (3, 1, 0, 1, '只在句子里', NULL);
)sql");
    {
        JobLibrary library(file);
        struct Case {
            std::string query;
            std::vector<long long> ids;
        };
        // "句子" finds nothing, because job 3's words are only in a sentence and the search looks at
        // texts and file names; the empty query still lists the failed job.
        const std::vector<Case> cases{{"天", {1}},      {"天气", {1}}, {"天气很", {1}},
                                      {"numbers", {1}}, {"早会", {1}}, {"甲", {2}},
                                      {"B.WAV", {2}},   {"句子", {}},  {"", {3, 2, 1}}};
        for (const Case& c : cases)
            EXPECT_EQ(found(library, c.query), c.ids) << c.query;
        const std::vector<std::pair<long long, std::vector<std::string>>> texts{
            {1, {"今天天气很好。", "The Numbers"}}, {2, {"甲", "乙"}}, {3, {"只在句子里"}}};
        // Each sentence keeps its text through the migration, whether or not it lies in the job's
        // text.
        for (const auto& [id, expected] : texts) {
            std::vector<std::string> kept;
            for (const Sentence& sentence : library.sentences(id))
                kept.push_back(sentence.text);
            EXPECT_EQ(kept, expected) << id;
        }
        // The speaker and start time of a sentence survive the change of layout.
        EXPECT_EQ(library.sentences(2).at(1).speaker, "2");
        EXPECT_EQ(library.sentences(2).at(1).bg_ms, 5);
    }
    // Read as the plain sqlite3 shell reads it, without the library's functions.
    sqlite3* db = nullptr;
    // Opened read-only and without the library's functions, as the plain sqlite3 shell would open
    // it.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const char* sql : {"PRAGMA user_version", "PRAGMA integrity_check",
                            "SELECT count(*) FROM sentences WHERE text IS NULL"}) {
        sqlite3_stmt* row = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &row, nullptr), SQLITE_OK) << sql;
        ASSERT_EQ(sqlite3_step(row), SQLITE_ROW) << sql;
        // Each of the three statements returns one row with one value, read as text, whatever its
        // type.
        const std::string value = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        sqlite3_finalize(row);
        // Both sentences of the first job and the first of the second lie in their texts.
        const std::string expected = std::string(sql) == "PRAGMA user_version"
                                         ? std::to_string(JobLibrary::schema_version())
                                     : std::string(sql) == "PRAGMA integrity_check" ? "ok"
                                                                                    : "3";
        // The expected value is picked by the statement: the newest version number, "ok" for the
        // integrity check, and "3" for the count of sentences stored without a text of their own.
        EXPECT_EQ(value, expected) << sql;
    }
    sqlite3_close(db);
}

// A NULL where the schema forbids one: only a check of the whole file sees it.
void damage_unseen_by_opening(const std::filesystem::path& file) {
    // writable_schema allows the stored CREATE TABLE text to be edited; this first step drops NOT
    // NULL from path.
    poke(file, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
               "replace(sql, 'path TEXT NOT NULL', 'path TEXT') WHERE name = 'jobs'");
    // A new connection reads the edited schema, so a NULL path is accepted for this row.
    poke(file, "INSERT INTO jobs (path, file_name, bytes, created_ms, started_ms, stage) "
               "VALUES (NULL, 'x', 0, 1, 1, 'ended')");
    // The constraint is put back, leaving a row that breaks it; opening does not notice, only a
    // check of the whole file does.
    poke(file, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
               "replace(sql, 'path TEXT', 'path TEXT NOT NULL') WHERE name = 'jobs'");
}

TEST(JobLibrary, AProgramGoneWhileAnotherClosedInOrderStillHasTheFileChecked) {
    // The same steps run twice: once with the other program closing its library, once with it
    // exiting while still open.
    for (const bool crash : {false, true}) {
        TempFolder dir;
        const auto file = dir / library_file_name;
        // From the version before openers were kept.
        JobLibrary::create_at_version(file, 4);
        {
            // This opener, from the parent, stays open until the child is gone, so the child's way
            // of ending is what decides the check.
            JobLibrary first(file);
            finished_job(first, "/a.wav", "第一个");
            const pid_t other = ::fork();
            // The child uses _exit, so neither destructors nor atexit handlers run; when crash is
            // true the second library is never closed.
            if (other == 0) {
                // Another program on the same file that ends with or without closing it.
                {
                    JobLibrary second(file);
                    if (crash)
                        ::_exit(0);
                }
                ::_exit(0);
            }
            int status = 0;
            // Waiting ensures the child has ended before the first opener closes at the end of
            // this block.
            ASSERT_EQ(::waitpid(other, &status, 0), other);
        }
        damage_unseen_by_opening(file);
        JobLibrary reopened(file);
        // The damage is seen, and the file set aside, only when the other program ended without
        // closing: a full check runs only then.
        EXPECT_EQ(reopened.info().set_aside.has_value(), crash) << crash;
    }
}

TEST(JobLibrary, AJobALivingProgramRunsIsNotClaimedUntilThatProgramIsGone) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    int ids[2];
    // The pipe carries the child's job id to the parent; the blocking read below also makes the
    // parent wait until the job exists.
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        // Another program, with its own connection, running a job until it is killed.
        JobLibrary library(file);
        // The child creates and keeps this job, then pauses until it is killed, so the job is held
        // by a living process.
        const long long id = library.create_job("/a.wav", FileSnapshot{10, 5}, 1);
        (void)!::write(ids[1], &id, sizeof id);
        ::pause();
        ::_exit(0);
    }
    long long id = 0;
    ASSERT_EQ(::read(ids[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    ::close(ids[0]);
    ::close(ids[1]);
    JobLibrary library(file);
    // A claim of a job that a living process runs reports held_elsewhere, and claim_unfinished
    // skips it.
    EXPECT_EQ(library.claim(id).kind, JobLibrary::Claim::Kind::held_elsewhere);
    EXPECT_TRUE(library.claim_unfinished().empty());
    ::kill(other, SIGKILL);
    // Dead though not yet reaped, as under a parent slow to wait for it.
    siginfo_t ended{};
    // WNOWAIT reports the child's death but leaves it unreaped, so the claim below runs while the
    // process still exists as a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &ended, WEXITED | WNOWAIT), 0);
    // The claim succeeds while the dead child is still unreaped: a process that has died counts as
    // gone even before it is reaped.
    const JobLibrary::Claim claim = library.claim(id);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(claim.kind, JobLibrary::Claim::Kind::claimed);
    EXPECT_EQ(claim.job.path, "/a.wav");
    // Claimed by this living process, it is no other opener's to take.
    JobLibrary second(file);
    // After the claim the job belongs to this living process, so a new opener finds nothing to
    // take.
    EXPECT_TRUE(second.claim_unfinished().empty());
    // An id with no job gives unknown rather than held_elsewhere.
    EXPECT_EQ(library.claim(id + 1).kind, JobLibrary::Claim::Kind::unknown);
}

TEST(JobLibrary, AFileIsClaimedOnceWhicheverProgramAsksFirst) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    // The same snapshot is used by both processes, so both ask for the same file as it is now.
    const FileSnapshot recording{10, 5};
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        JobLibrary library(file);
        // claim_file creates a job for the file and claims it; its id goes back through the pipe.
        const long long id = library.claim_file("/in/a.wav", recording, 1).job.id;
        (void)!::write(ids[1], &id, sizeof id);
        ::pause();
        ::_exit(0);
    }
    long long id = 0;
    ASSERT_EQ(::read(ids[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    ::close(ids[0]);
    ::close(ids[1]);
    JobLibrary library(file);
    // The parent's request for the same file returns the child's job, as held_elsewhere, rather
    // than making another.
    const JobLibrary::Claim held = library.claim_file("/in/a.wav", recording, 2);
    EXPECT_EQ(held.kind, JobLibrary::Claim::Kind::held_elsewhere);
    EXPECT_EQ(held.job.id, id);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // Left running by a program that is gone: the same job, now this one's.
    const JobLibrary::Claim taken = library.claim_file("/in/a.wav", recording, 3);
    // With the child killed and reaped, the same job is handed to this library.
    EXPECT_EQ(taken.kind, JobLibrary::Claim::Kind::claimed);
    EXPECT_EQ(taken.job.id, id);
    const std::string text = "Done.";
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text, {}, 4);
    // Once the job has completed, a claim for the same file as it was then reports held_elsewhere
    // and makes no new job.
    EXPECT_EQ(library.claim_file("/in/a.wav", recording, 5).kind,
              JobLibrary::Claim::Kind::held_elsewhere);
    // A new job for the file as it is now, and for one that failed before.
    const JobLibrary::Claim changed = library.claim_file("/in/a.wav", {11, 6}, 6);
    // A different size and time mean a different file, so a new job is made with a larger id.
    EXPECT_EQ(changed.kind, JobLibrary::Claim::Kind::claimed);
    EXPECT_GT(changed.job.id, id);
    library.journal_end(changed.job.id, StoredOutcome::failed, FailureCause::prepare_refused,
                        nullptr, {}, 7);
    // The predicate is false for a job that failed with prepare_refused and true for any other
    // cause.
    const auto refused_for_good = [](const StoredJob& job) {
        return job.progress.cause != FailureCause::prepare_refused;
    };
    // With the predicate, the failed job is returned again as held_elsewhere; without it, the next
    // call makes a new job.
    const JobLibrary::Claim kept = library.claim_file("/in/a.wav", {11, 6}, 8, refused_for_good);
    EXPECT_EQ(kept.kind, JobLibrary::Claim::Kind::held_elsewhere);
    EXPECT_EQ(kept.job.id, changed.job.id);
    const JobLibrary::Claim again = library.claim_file("/in/a.wav", {11, 6}, 9);
    EXPECT_EQ(again.kind, JobLibrary::Claim::Kind::claimed);
    EXPECT_GT(again.job.id, changed.job.id);
}

TEST(JobLibrary, FindsAFilesNewestJobOnlyAsTheFileWasThen) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    // Two jobs for the same file as it was then; the newer one is what the lookup must return.
    const long long older = library.create_job("/rec/a.wav", FileSnapshot{10, 5}, 1);
    const long long newer = library.create_job("/rec/a.wav", FileSnapshot{10, 5}, 2);
    library.create_job("/rec/a.wav", FileSnapshot{11, 5}, 3);
    library.create_job("/rec/b.wav", FileSnapshot{10, 5}, 4);
    EXPECT_NE(older, newer);
    struct Case {
        const char* path;
        FileSnapshot file;
        std::optional<long long> found;
    };
    // Each field must match: a different time, a different size or a different path finds nothing.
    const Case cases[] = {{"/rec/a.wav", {10, 5}, newer},
                          {"/rec/a.wav", {10, 6}, std::nullopt},
                          {"/rec/a.wav", {12, 5}, std::nullopt},
                          {"/rec/c.wav", {10, 5}, std::nullopt}};
    for (const Case& c : cases) {
        const std::optional<StoredJob> job = library.latest_for_file(c.path, c.file);
        EXPECT_EQ(job ? std::optional<long long>(job->id) : std::nullopt, c.found) << c.path;
    }
}

TEST(JobLibrary, TheIndexOfFilesIsAddedToALibraryOfTheVersionBefore) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    // As the version before left it: everything but the index.
    JobLibrary::create_at_version(file, 2);
    // A job inserted in version 2's layout, before opening, so the new index must cover rows made
    // before it existed.
    poke(file, "INSERT INTO jobs (id, path, file_name, bytes, mtime_ns, created_ms, started_ms, "
               "stage) VALUES (7, '/rec/a.wav', 'a.wav', 10, 5, 1, 1, 'preparing')");
    JobLibrary library(file);
    // The lookup finds the old row by path, size and time after the migration.
    const std::optional<StoredJob> found = library.latest_for_file("/rec/a.wav", {10, 5});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 7);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* plan = nullptr;
    // The plan is read from a separate connection, so it shows what the file itself now holds.
    sqlite3_prepare_v2(db,
                       "EXPLAIN QUERY PLAN SELECT id FROM jobs WHERE path = 'x' AND bytes = 1 AND "
                       "mtime_ns IS 2",
                       -1, &plan, nullptr);
    ASSERT_EQ(sqlite3_step(plan), SQLITE_ROW);
    // Column 3 of EXPLAIN QUERY PLAN is the detail text, which names the index the query would
    // use.
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)))
                    .find("jobs_by_file") != std::string::npos);
    sqlite3_finalize(plan);
    sqlite3_close(db);
}

namespace {

// A job of three timed sentences, the second and third of speaker 2.
long long three_sentence_job(JobLibrary& library) {
    // The text below joins the three sentences with nothing between them, each lasting 1000 ms.
    const long long id = library.create_job("/rec/周会.wav", FileSnapshot{1000, 1}, 1);
    const std::vector<Sentence> sentences{
        {0, 1000, "预算已经批准。", "1"},
        {1000, 2000, "下周开始施工。", "2"},
        {2000, 3000, "谢谢大家。", "2"},
    };
    const std::string text = "预算已经批准。下周开始施工。谢谢大家。";
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text,
                        views_of(sentences), 2);
    return id;
}

std::vector<std::string> texts_of(const std::vector<Sentence>& sentences) {
    std::vector<std::string> texts;
    for (const Sentence& sentence : sentences)
        texts.push_back(sentence.text);
    return texts;
}

} // namespace

TEST(JobLibrary, AnEditIsKeptAcrossOpeningsWithTheServicesOriginalBesideIt) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    long long id = 0;
    {
        JobLibrary library(file);
        id = three_sentence_job(library);
        EXPECT_FALSE(library.job(id)->edited);
        // Index 1 is the second sentence, counting from 0; the braces close the library so the
        // edit has to be read back from the file.
        EXPECT_TRUE(library.edit_sentence(id, 1, "下周一开始装修。"));
    }
    JobLibrary library(file);
    // transcript returns the job, its sentences and its speaker names in one value.
    const std::optional<JobTranscript> edited = library.transcript(id);
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->job.edited);
    EXPECT_EQ(edited->job.text, "预算已经批准。下周一开始装修。谢谢大家。");
    EXPECT_EQ(texts_of(edited->sentences),
              (std::vector<std::string>{"预算已经批准。", "下周一开始装修。", "谢谢大家。"}));
    // An edit changes only a sentence's text; its time and speaker stay.
    EXPECT_EQ(edited->sentences[1].bg_ms, 1000);
    EXPECT_EQ(edited->sentences[1].speaker, "2");
    EXPECT_EQ(found(library, "开始装修"), std::vector<long long>{id});
    EXPECT_TRUE(found(library, "开始施工").empty());
    // The edited flag is on the listed job too, not only on job().
    EXPECT_TRUE(library.list("", 0, 1).jobs.at(0).edited);

    // restore_originals brings back the text, the sentences and the index, and clears the flag.
    EXPECT_TRUE(library.restore_originals(id));
    EXPECT_FALSE(library.job(id)->edited);
    EXPECT_EQ(library.job(id)->text, "预算已经批准。下周开始施工。谢谢大家。");
    EXPECT_EQ(library.sentences(id)[1].text, "下周开始施工。");
    EXPECT_EQ(found(library, "开始施工"), std::vector<long long>{id});
    EXPECT_TRUE(found(library, "开始装修").empty());
}

TEST(JobLibrary, AnEditBackToTheOriginalLeavesTheJobUnedited) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    const long long id = three_sentence_job(library);
    // Two edits away from the original and a third back to it.
    EXPECT_TRUE(library.edit_sentence(id, 0, "预算批准了。"));
    EXPECT_TRUE(library.edit_sentence(id, 0, "预算还没批。"));
    EXPECT_TRUE(library.edit_sentence(id, 0, "预算已经批准。"));
    // Once every sentence matches the original again, the job counts as unedited.
    EXPECT_FALSE(library.job(id)->edited);
    EXPECT_EQ(library.job(id)->text, "预算已经批准。下周开始施工。谢谢大家。");
}

// One number another program reads from the file, on its own connection.
long long read_number(sqlite3* db, const char* sql) {
    // A statement that returns no row gives -1, so a failed read is told apart from a count of 0.
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    const long long number =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return number;
}

TEST(JobLibrary, ARestoreOrAnEditThatChangesNoTextLeavesTheIndexAsItWas) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary library(file);
    const long long id = three_sentence_job(library);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // The row count of job_pairs_data is used below to see whether the index was written at all.
    const char* const index_rows = "SELECT count(*) FROM job_pairs_data";
    const long long version = read_number(other, "PRAGMA data_version");

    // Nothing to bring back: nothing is written, so another program sees no change.
    EXPECT_TRUE(library.restore_originals(id));
    // Restoring a job that has no edits still reports true but commits nothing, so the number
    // stays the same.
    EXPECT_EQ(read_number(other, "PRAGMA data_version"), version);

    EXPECT_TRUE(library.edit_sentence(id, 1, "下周开始装修。"));
    const long long rows = read_number(other, index_rows);
    // Repeating the same edit leaves the index's row count unchanged.
    EXPECT_TRUE(library.edit_sentence(id, 1, "下周开始装修。"));
    EXPECT_EQ(read_number(other, index_rows), rows);
    EXPECT_EQ(found(library, "开始装修"), std::vector<long long>{id});
    EXPECT_TRUE(found(library, "开始施工").empty());
    EXPECT_TRUE(library.restore_originals(id));
    EXPECT_EQ(found(library, "开始施工"), std::vector<long long>{id});
    EXPECT_TRUE(found(library, "开始装修").empty());
    EXPECT_FALSE(library.job(id)->edited);
    sqlite3_close(other);
}

TEST(JobLibrary, AnEditKeepsTheBlankThatJoinedItsSentenceToTheNext) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    const long long id = library.create_job("/rec/talk.wav", FileSnapshot{1000, 1}, 1);
    const std::vector<Sentence> sentences{
        {0, 1000, "It was the age of computers.", "1"},
        {1000, 2000, "It was seen as a turn.", "1"},
        {2000, 3000, "Thanks.", "2"},
    };
    // The text starts with a blank and joins the sentences with a blank and a newline, neither of
    // which belongs to any sentence.
    const std::string text = " It was the age of computers. It was seen as a turn.\nThanks.";
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text,
                        views_of(sentences), 2);
    // The first sentence grows by four characters, yet the blank after it and the newline further
    // on keep their places.
    EXPECT_TRUE(library.edit_sentence(id, 0, "It was the age of the computer."));
    EXPECT_EQ(library.job(id)->text,
              " It was the age of the computer. It was seen as a turn.\nThanks.");
    EXPECT_TRUE(library.edit_sentence(id, 1, "It was seen as a shift."));
    EXPECT_EQ(library.job(id)->text,
              " It was the age of the computer. It was seen as a shift.\nThanks.");
    // A sentence that holds its joining blank itself keeps it through an edit too.
    const long long held = library.create_job("/rec/held.wav", FileSnapshot{1000, 1}, 3);
    // Here the second sentence carries its own leading blank, so the text holds it inside that
    // sentence.
    const std::vector<Sentence> holding{{0, 1000, "One.", "1"}, {1000, 2000, " Two.", "1"}};
    const std::string both = "One. Two.";
    library.journal_end(held, StoredOutcome::completed, FailureCause::none, &both,
                        views_of(holding), 4);
    // The replacement has no leading blank, yet the text keeps the one the old sentence carried.
    EXPECT_TRUE(library.edit_sentence(held, 1, "Three."));
    EXPECT_EQ(library.job(held)->text, "One. Three.");
}

TEST(JobLibrary, RefusesEditsOfNoSentenceOrOfARunningJob) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    const long long id = three_sentence_job(library);
    const long long running = library.create_job("/b.wav", std::nullopt, 3);
    // The job has three sentences, so indexes 0 to 2 are the only ones accepted; -1, 3 and 1000
    // are refused.
    for (const long long index : {-1LL, 3LL, 1000LL})
        EXPECT_FALSE(library.edit_sentence(id, index, "x")) << index;
    // A job that has not ended takes no edit, restore or speaker name.
    EXPECT_FALSE(library.edit_sentence(running, 0, "x"));
    EXPECT_FALSE(library.edit_sentence(id + 100, 0, "x"));
    EXPECT_FALSE(library.restore_originals(running));
    EXPECT_FALSE(library.name_speaker(running, "1", "甲"));
    // None of the refused calls above set the edited flag.
    EXPECT_FALSE(library.job(id)->edited);
}

TEST(JobLibrary, KeepsTheJobsNamesForItsSpeakers) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    long long id = 0;
    {
        JobLibrary library(file);
        id = three_sentence_job(library);
        // Naming a speaker again replaces the name, and an empty name removes it, so only speaker
        // 2 keeps a name.
        EXPECT_TRUE(library.name_speaker(id, "1", "王经理"));
        EXPECT_TRUE(library.name_speaker(id, "2", "李工"));
        EXPECT_TRUE(library.name_speaker(id, "2", "李工程师"));
        EXPECT_TRUE(library.name_speaker(id, "1", ""));
    }
    JobLibrary library(file);
    EXPECT_EQ(library.speaker_names(id), (SpeakerNames{{"2", "李工程师"}}));
}

TEST(JobLibrary, ARemovedJobsOriginalsAndNamesGoWithIt) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary library(file);
    const long long id = three_sentence_job(library);
    // Both an edit, which keeps the original beside it, and a speaker name are stored before the
    // removal.
    EXPECT_TRUE(library.edit_sentence(id, 1, "改过的句子"));
    EXPECT_TRUE(library.name_speaker(id, "2", "NAMEMARKER"));
    EXPECT_TRUE(library.remove(id));
    // The old sentence, the edited one and the name must be absent from both the database and its
    // write-ahead log.
    for (const char* suffix : {"", "-wal"}) {
        const std::string bytes = file_bytes(file.string() + suffix);
        for (const std::string& needle :
             {std::string("开始施工"), std::string("改过的句子"), std::string("NAMEMARKER")})
            EXPECT_EQ(bytes.find(needle), std::string::npos) << suffix << " " << needle;
    }
}

TEST(JobLibrary, TheCorrectionsStepKeepsTheJobsOfTheVersionBefore) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary::create_at_version(file, 3);
    // Version 3 kept each sentence as a byte offset and length in the text: "甲" at 0 for 3 bytes
    // and "乙" at 3 for 3 bytes, each character being three bytes.
    poke(file, "INSERT INTO jobs (path, file_name, bytes, created_ms, started_ms, stage, "
               "outcome, text) VALUES ('/旧.wav', '旧.wav', 10, 1, 1, 'ended', 'completed', "
               "'甲乙'); INSERT INTO sentences (job_id, seq, bg_ms, ed_ms, text_at, text_bytes, "
               "speaker) VALUES (1, 1, 0, 500, 0, 3, '1'), (1, 2, 500, 900, 3, 3, NULL);");
    JobLibrary library(file);
    const std::optional<JobTranscript> kept = library.transcript(1);
    ASSERT_TRUE(kept);
    // After the migration the sentences come back with their text, and the job is neither edited
    // nor given speaker names.
    EXPECT_EQ(kept->job.text, "甲乙");
    EXPECT_FALSE(kept->job.edited);
    EXPECT_EQ(texts_of(kept->sentences), (std::vector<std::string>{"甲", "乙"}));
    EXPECT_TRUE(kept->speakers.empty());
    // The migrated job accepts edits and names, and the index finds the edited text.
    EXPECT_TRUE(library.edit_sentence(1, 1, "丙"));
    EXPECT_TRUE(library.name_speaker(1, "1", "甲方"));
    EXPECT_EQ(library.job(1)->text, "甲丙");
    EXPECT_EQ(found(library, "甲丙"), std::vector<long long>{1});
}

TEST(JobLibrary, KeepsAJobsBlipsUntilItStartsAgainAndAddsThemToTheVersionBefore) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary::create_at_version(file, 7);
    // A job in version 7's layout, with no blip columns, so the migration must supply them.
    poke(file, "INSERT INTO jobs (path, file_name, bytes, created_ms, started_ms, stage, task_id) "
               "VALUES ('/长.wav', '长.wav', 10, 1, 1, 'processing', 'task-9')");
    JobLibrary library(file);
    // The migration leaves no blips and no start time for them.
    EXPECT_EQ(library.job(1)->progress.blips, 0);
    EXPECT_FALSE(library.job(1)->progress.blips_since);

    TransferProgress progress = library.job(1)->progress;
    progress.blips = 7;
    progress.blips_since =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567));
    // The last argument of true is what stores these blips in the file; the check through a new
    // opener below shows they were stored.
    library.journal_progress(1, progress, true);
    // Taking the job up again for polling keeps its blips and their time.
    library.reopen_for_polling(1, 2);
    EXPECT_EQ(JobLibrary(file).job(1)->progress.blips, 7);
    EXPECT_EQ(library.job(1)->progress.blips_since, progress.blips_since);

    // Taking it up again for upload sets the stage to uploading and still keeps the blips.
    library.reopen_for_upload(1, 3);
    EXPECT_EQ(library.job(1)->progress.stage, TransferStage::uploading);
    EXPECT_EQ(library.job(1)->progress.blips, 7);
    // Only a restart clears them.
    library.restart_job(1, FileSnapshot{10, 1}, 4);
    EXPECT_EQ(library.job(1)->progress.blips, 0);
    EXPECT_FALSE(library.job(1)->progress.blips_since);
}

TEST(JobLibrary, AJobKnowsItsFileByDeviceAndInodeAndTellsAnotherInItsPlace) {
    TempFolder dir;
    const auto audio = dir / "会议.wav";
    const auto other = dir / "other.wav";
    std::ofstream(audio) << "RIFFaudio";
    JobLibrary library(dir / library_file_name);
    // snapshot_of reads the file's size, time, device and inode.
    const std::optional<FileSnapshot> snapshot = snapshot_of(audio);
    ASSERT_TRUE(snapshot);
    const long long queued = library.enqueue_jobs({{audio.string(), snapshot}}, 1).front();
    const long long started = library.create_job(audio.string(), snapshot, 1);
    // A job made without a snapshot stores no device.
    const long long unknown = library.create_job(audio.string(), std::nullopt, 1);
    for (const long long id : {queued, started}) {
        const StoredJob job = *library.job(id);
        EXPECT_EQ(job.device, snapshot->device);
        EXPECT_EQ(job.inode, snapshot->inode);
    }
    EXPECT_FALSE(library.job(unknown)->device);

    // fd_matches_job compares the open file with the job's stored identity, size and time.
    const auto matches = [](const std::filesystem::path& file, const StoredJob& job) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool same = fd_matches_job(fd, job);
        ::close(fd);
        return same;
    };
    StoredJob job = *library.job(queued);
    EXPECT_TRUE(matches(audio, job));
    // Another file, given the same size and time, is still another file.
    std::ofstream(other) << "RIFFaudio";
    // The access time is left alone with UTIME_OMIT, and the job's time in nanoseconds is split
    // into seconds and nanoseconds: 1,500,000,000,123 ns would give 1500 s and 123 ns.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {*job.mtime_ns / 1000000000, *job.mtime_ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    // The other file now has the same size and time as the job's file, so only device and inode
    // can tell them apart.
    ASSERT_EQ(snapshot_of(other)->mtime_ns, job.mtime_ns);
    EXPECT_FALSE(matches(other, job));
    StoredJob without_identity = job;
    without_identity.inode.reset();
    // A job with no stored inode matches no file, even its own.
    EXPECT_FALSE(matches(audio, without_identity));
    StoredJob other_size = job;
    other_size.bytes += 1;
    EXPECT_FALSE(matches(audio, other_size));
    StoredJob other_time = job;
    *other_time.mtime_ns += 1;
    EXPECT_FALSE(matches(audio, other_time));
    // A descriptor of -1 matches nothing.
    EXPECT_FALSE(fd_matches_job(-1, job));

    // A restart notes the file as it is then.
    library.restart_job(unknown, snapshot, 2);
    // The job made without a snapshot now carries its file's identity from the restart.
    EXPECT_TRUE(matches(audio, *library.job(unknown)));
}

TEST(JobLibrary, TheIdentityStepKeepsTheJobsOfTheVersionBefore) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    // Version 5 had no device or inode columns; the job inserted below must keep its path and
    // time.
    JobLibrary::create_at_version(file, 5);
    poke(file, "INSERT INTO jobs (path, file_name, bytes, mtime_ns, created_ms, started_ms, "
               "stage) VALUES ('/旧.wav', '旧.wav', 10, 5, 1, 1, 'queued');");
    JobLibrary library(file);
    const StoredJob job = *library.job(1);
    EXPECT_EQ(job.path, "/旧.wav");
    EXPECT_EQ(job.mtime_ns, 5);
    // After the migration the job has no identity, so it cannot match a file until it is
    // restarted.
    EXPECT_FALSE(job.device);
    EXPECT_FALSE(job.inode);
}

TEST(JobLibrary, KeepsAListOfCorrectionsAndMakesThemAsEditsThatCanBeUndone) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    long long id = 0;
    {
        JobLibrary library(file);
        id = three_sentence_job(library);
        EXPECT_TRUE(library.corrections().empty());
        // With no corrections set, applying them changes nothing.
        EXPECT_EQ(library.apply_corrections(id), 0);
        // The middle pair has an empty wrong text and is dropped, so two corrections are kept, in
        // the order given.
        EXPECT_TRUE(library.set_corrections({{"施工", "装修"}, {"", "空"}, {"谢谢", "感谢"}}));
    }
    JobLibrary library(file);
    const Corrections kept = library.corrections();
    ASSERT_EQ(kept.size(), 2U); // an empty wrong is no correction
    EXPECT_EQ(kept[1].wrong, "谢谢");
    EXPECT_EQ(kept[1].right, "感谢");
    // The count is 2 here, where each correction changes one sentence, and the job now counts as
    // edited.
    EXPECT_EQ(library.apply_corrections(id), 2);
    EXPECT_TRUE(library.job(id)->edited);
    EXPECT_EQ(library.job(id)->text, "预算已经批准。下周开始装修。感谢大家。");
    EXPECT_EQ(found(library, "开始装修"), std::vector<long long>{id});
    EXPECT_EQ(library.apply_corrections(id), 0); // made already
    EXPECT_EQ(library.apply_corrections(id + 100), 0);

    // Corrections are made as edits, so restore_originals undoes them.
    EXPECT_TRUE(library.restore_originals(id));
    EXPECT_EQ(library.job(id)->text, "预算已经批准。下周开始施工。谢谢大家。");
    // An empty list clears every correction.
    EXPECT_TRUE(library.set_corrections({}));
    EXPECT_TRUE(library.corrections().empty());
}

TEST(JobLibrary, TheCorrectionListStepKeepsTheJobsOfTheVersionBefore) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    // Version 6 had no correction list; the migration adds one that starts empty.
    JobLibrary::create_at_version(file, 6);
    poke(file, "INSERT INTO jobs (path, file_name, bytes, mtime_ns, created_ms, started_ms, "
               "stage) VALUES ('/旧.wav', '旧.wav', 10, 5, 1, 1, 'queued');");
    JobLibrary library(file);
    EXPECT_EQ(library.job(1)->path, "/旧.wav");
    // The migrated file starts with no corrections and accepts a new list.
    EXPECT_TRUE(library.corrections().empty());
    EXPECT_TRUE(library.set_corrections({{"a", "b"}}));
}
