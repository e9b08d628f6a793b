#include "job_library.h"
#include "temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs SQL on the file behind the library's back, as another program might.
void poke(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

// A job that ended with this text and one sentence per piece.
long long finished_job(JobLibrary& library, const std::string& path, const std::string& text) {
    const long long id = library.create_job(path, FileSnapshot{1000, 1}, 1);
    std::vector<Sentence> sentences;
    std::int64_t at = 0;
    sentences.push_back({at, at + 1500, text, ""});
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text,
                        views_of(sentences), 2);
    return id;
}

std::vector<long long> found(JobLibrary& library, const std::string& query) {
    std::vector<long long> ids;
    for (const StoredJob& job : library.list(query, 0, 100).jobs)
        ids.push_back(job.id);
    return ids;
}

} // namespace

TEST(JobLibrary, CreatesItsFileForItsOwnerOnlyAtTheNewestSchema) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    { JobLibrary library(file); }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), JobLibrary::schema_version());
    sqlite3_finalize(version);
    sqlite3_close(db);
}

TEST(JobLibrary, MigratesAnEmptyFileAndKeepsJobsAcrossOpenings) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    // Version 0: a database SQLite made, with nothing of ours in it yet.
    poke(file, "PRAGMA user_version = 0");
    long long id = 0;
    {
        JobLibrary library(file);
        id = finished_job(library, "/a/录音.wav", "今天天气很好");
    }
    JobLibrary again(file);
    const std::optional<StoredJob> job = again.job(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->text, "今天天气很好");
    EXPECT_EQ(job->outcome, StoredOutcome::completed);
    EXPECT_EQ(job->duration_ms, 1500);
    EXPECT_FALSE(again.info().read_only);
}

TEST(JobLibrary, KeepsEachSentenceWithItsSpeaker) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    const long long id = library.create_job("/a.wav", FileSnapshot{1, 1}, 1);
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
    poke(file, "PRAGMA user_version = " + std::to_string(JobLibrary::schema_version() + 1));
    const std::string before = file_bytes(file);
    JobLibrary library(file);
    EXPECT_TRUE(library.info().read_only);
    EXPECT_EQ(library.job(kept)->text, "旧的文本");
    const long long unkept = library.create_job("/b.wav", std::nullopt, 5);
    EXPECT_GT(unkept, kept);
    const std::string text = "新的";
    library.journal_end(unkept, StoredOutcome::completed, FailureCause::none, &text, {}, 6);
    EXPECT_FALSE(library.remove(kept));
    EXPECT_FALSE(library.job(unkept));
    EXPECT_EQ(file_bytes(file), before);
}

TEST(JobLibrary, SetsAnUnusableFileAsideAndStartsANewOne) {
    const std::vector<std::string> unusable{
        "not a database at all, only text",
        std::string("SQLite format 3\0", 16) + std::string(4000, '\x01'),
    };
    for (const std::string& bytes : unusable) {
        TempFolder dir;
        const auto file = dir / library_file_name;
        std::ofstream(file, std::ios::binary) << bytes;
        JobLibrary library(file);
        const LibraryInfo info = library.info();
        ASSERT_TRUE(info.set_aside);
        EXPECT_EQ(std::filesystem::path(*info.set_aside)
                      .filename()
                      .string()
                      .rfind("ruvasto.db.damaged-", 0),
                  0u);
        EXPECT_EQ(std::filesystem::path(*info.set_aside).filename().string().size(),
                  std::string("ruvasto.db.damaged-YYYYMMDD-HHMMSS").size());
        EXPECT_EQ(file_bytes(*info.set_aside), bytes);
        EXPECT_EQ(info.jobs, 0);
        EXPECT_FALSE(info.read_only);
        finished_job(library, "/a.wav", "新的开始");
    }
}

TEST(JobLibrary, TwoOpenersShareTheFileAndEachClaimsOnlyWhatNobodyRuns) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary first(file);
    JobLibrary second(file);
    const long long a = first.create_job("/a.wav", std::nullopt, 1);
    const long long b = second.create_job("/b.wav", std::nullopt, 2);
    EXPECT_NE(a, b);
    EXPECT_EQ(first.list("", 0, 10).total, 2);
    // Both belong to this living process, so neither opener takes them over.
    EXPECT_TRUE(second.claim_unfinished().empty());
    poke(file, "UPDATE jobs SET runner = '1:0'");
    EXPECT_EQ(first.claim_unfinished().size(), 2u);
    EXPECT_TRUE(second.claim_unfinished().empty());
}

TEST(JobLibrary, FindsJobsByTextOrFileNameWhateverTheCaseOfLatinLetters) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    const long long weather = finished_job(library, "/rec/早会.wav", "今天天气很好，我们开会");
    const long long english = finished_job(library, "/rec/Standup.mp3", "The Quarterly numbers");
    const long long meeting = finished_job(library, "/rec/other.wav", "会议记录：天气");
    struct Case {
        std::string query;
        std::vector<long long> ids;
    };
    const std::vector<Case> cases{
        {"天气", {meeting, weather}},
        {"天气很好", {weather}},
        {"quarterly", {english}},
        {"QUARTERLY NUMBERS", {english}},
        {"standup", {english}},
        {"早会", {weather}},
        {"早会.wav", {weather}},
        {"会", {meeting, weather}},
        {"没有这个", {}},
        {"50%", {}},
        {"\"", {}},
        {"", {meeting, english, weather}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(found(library, c.query), c.ids) << c.query;
        EXPECT_EQ(library.list(c.query, 0, 100).total, static_cast<long long>(c.ids.size()))
            << c.query;
    }
}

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
    EXPECT_EQ(library.list("目标词", 0, 1).jobs.at(0).excerpt,
              context_before + "目标词" + context_after);
    EXPECT_EQ(library.list("", 0, 1).jobs.at(0).excerpt, text.substr(0, 120 * 3));
}

TEST(JobLibrary, ListsNewestFirstAPageAtATime) {
    TempFolder dir;
    JobLibrary library(dir / library_file_name);
    std::vector<long long> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(finished_job(library, "/" + std::to_string(i) + ".wav", "文本"));
    const LibraryPage page = library.list("", 1, 2);
    EXPECT_EQ(page.total, 5);
    ASSERT_EQ(page.jobs.size(), 2u);
    EXPECT_EQ(page.jobs[0].id, ids[3]);
    EXPECT_EQ(page.jobs[1].id, ids[2]);
}

TEST(JobLibrary, ARemovedJobsTextIsNowhereInTheFileOrItsJournal) {
    TempFolder dir;
    const auto file = dir / library_file_name;
    JobLibrary library(file);
    const std::string secret_text = "SECRETMARKER机密会议内容";
    const long long keep = finished_job(library, "/keep.wav", "留下的文本 keepme");
    const long long gone = finished_job(library, "/gone-file.wav", secret_text);
    ASSERT_EQ(found(library, "机密会议"), std::vector<long long>{gone});
    EXPECT_TRUE(library.remove(gone));
    EXPECT_FALSE(library.remove(gone));
    EXPECT_FALSE(library.job(gone));
    EXPECT_TRUE(library.sentences(gone).empty());
    EXPECT_TRUE(found(library, "机密会议").empty());
    EXPECT_TRUE(found(library, "SECRETMARKER").empty());
    EXPECT_EQ(found(library, "keepme"), std::vector<long long>{keep});
    EXPECT_GT(finished_job(library, "/next.wav", "下一个"), gone);
    for (const char* suffix : {"", "-wal"}) {
        const std::string bytes = file_bytes(file.string() + suffix);
        for (const std::string& needle :
             {std::string("SECRETMARKER"), std::string("机密会议"), std::string("gone-file")})
            EXPECT_EQ(bytes.find(needle), std::string::npos) << suffix << " " << needle;
    }
}
