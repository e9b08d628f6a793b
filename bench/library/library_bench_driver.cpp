// Builds a large job library and times what the program does with it.
//   library_bench_driver FOLDER JOBS SENTENCES_PER_JOB
// Prints one line:
//   library: list 50 X ms; search 2-char zh Y ms, 3-char zh Z ms, word en W ms; LIKE scan S ms;
//   journal per poll J ms; start with library / empty R; file F MiB for T MiB of text
#include "bench_timing.h"
#include "job_library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

// Repetitions behind each median, and the number of progress journal calls timed one by one.
constexpr int timed_runs = 15;
constexpr int journal_runs = 200;
// One job in this many carries the rare words the searches look for.
constexpr int rare_every = 500;
// rare_zh_query is the first three characters of rare_zh and rare_zh_pair the last two;
// rare_en_query differs from rare_en only in case.
constexpr const char* rare_zh = "量子纠缠";
constexpr const char* rare_zh_query = "量子纠";
constexpr const char* rare_zh_pair = "纠缠";
constexpr const char* rare_en = "Xylophonist";
constexpr const char* rare_en_query = "xylophonist";

const std::vector<std::string> zh_words{
    "今天", "我们", "会议", "讨论", "预算", "项目", "进度", "客户", "需求", "设计", "测试", "上线",
    "问题", "方案", "时间", "数据", "分析", "结果", "团队", "计划", "市场", "产品", "用户", "反馈",
    "下周", "完成", "负责", "确认", "准备", "资料", "报告", "总结", "目标", "季度", "增长", "成本"};
const std::vector<std::string> en_words{
    "the",     "team",    "meeting", "budget",  "project", "review",   "customer", "release",
    "design",  "testing", "numbers", "quarter", "growth",  "schedule", "feedback", "market",
    "product", "report",  "summary", "plan",    "next",    "week",     "owner",    "status"};

// With the default 15 runs, the median is the 8th fastest time.
double median_ms(const std::function<void()>& work, int runs = timed_runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(milliseconds_of(work));
    return median(times);
}

// Chinese sentences are five words with no spaces ending in "。"; English ones are four words with
// spaces ending in ". ". Words are drawn uniformly from the generator passed in.
std::string sentence_text(std::mt19937& random, bool chinese) {
    const std::vector<std::string>& words = chinese ? zh_words : en_words;
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::string text;
    const int count = chinese ? 5 : 4;
    for (int i = 0; i < count; ++i) {
        if (!chinese && i > 0)
            text += ' ';
        text += words[pick(random)];
    }
    return text + (chinese ? "。" : ". ");
}

// The LIKE scan the index spares: the same count and page over every row.
double like_scan_ms(const std::filesystem::path& file, const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string pattern = "%" + query + "%";
    const double ms = median_ms([&] {
        for (const char* sql :
             {"SELECT count(*) FROM jobs WHERE text LIKE ?1 OR file_name LIKE ?1",
              "SELECT id, text FROM jobs WHERE text LIKE ?1 OR file_name LIKE ?1 ORDER BY id "
              "DESC LIMIT 50"}) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
            sqlite3_bind_text(statement, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
            // Steps through every matching row without reading it, so the time is that of the scan
            // alone.
            while (sqlite3_step(statement) == SQLITE_ROW) {
            }
            sqlite3_finalize(statement);
        }
    });
    sqlite3_close(db);
    return ms;
}

// What the program does with its library at its start, before the history is opened.
double start_ms(const std::filesystem::path& file) {
    // Each run opens the library anew, so the time includes opening the file as well as the two
    // calls.
    return median_ms([&] {
        JobLibrary library(file);
        library.claim_unfinished();
        library.info();
    });
}

double mib(std::int64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FOLDER JOBS SENTENCES_PER_JOB\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int jobs = std::stoi(argv[2]);
    const int per_job = std::stoi(argv[3]);
    const auto file = folder / library_file_name;
    std::int64_t text_bytes = 0;
    // The fixed seed 7 draws the same sentences on every run, so results can be compared.
    std::mt19937 random(7);
    {
        // This library is destroyed at the end of its block, so the one opened below reads the
        // finished file.
        JobLibrary library(file);
        for (int job = 0; job < jobs; ++job) {
            // Even jobs are Chinese and odd ones English.
            const bool chinese = job % 2 == 0;
            std::vector<Sentence> sentences;
            std::string text;
            std::int64_t at = 0;
            for (int i = 0; i < per_job; ++i) {
                std::string piece = sentence_text(random, chinese);
                // Only jobs 0, 500, 1000 and so on get the rare word, in their middle sentence:
                // with 20 sentences per job that is sentence 10.
                if (job % rare_every == 0 && i == per_job / 2)
                    piece += chinese ? rare_zh : rare_en;
                // Sentences sit end to end, each 2500 long and starting where the previous one
                // ended.
                sentences.push_back({at, at + 2500, piece, ""});
                at += 2500;
                text += piece;
            }
            text_bytes += static_cast<std::int64_t>(text.size());
            const std::string path = "/home/user/rec/meeting-" + std::to_string(job) + ".wav";
            const long long id = library.create_job(path, FileSnapshot{1000000, 1}, job);
            library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text,
                                views_of(sentences), job + 1);
        }
    }
    JobLibrary library(file);
    // An empty query lists the first 50 jobs with no search; the other three times are searches
    // for the rare words.
    const double list_ms = median_ms([&] { library.list("", 0, 50); });
    const double zh2_ms = median_ms([&] { library.list(rare_zh_pair, 0, 50); });
    const double zh3_ms = median_ms([&] { library.list(rare_zh_query, 0, 50); });
    const double en_ms = median_ms([&] { library.list(rare_en_query, 0, 50); });
    const double scan_ms = like_scan_ms(file, rare_zh_query);

    // A separate job is created only after the searches, so its progress writes don't change the
    // measurements above.
    const long long polled = library.create_job("/home/user/rec/polled.wav", std::nullopt, 0);
    TransferProgress progress;
    progress.stage = TransferStage::processing;
    progress.task_id = "task-bench";
    std::vector<double> journal_times;
    for (int i = 0; i < journal_runs; ++i) {
        ++progress.polls;
        // Each call carries a new poll count and a new "done" value, so every journal write has
        // different content.
        progress.service = {{"status", 3}, {"desc", "processing"}, {"done", i}};
        journal_times.push_back(
            milliseconds_of([&] { library.journal_progress(polled, progress, true); }));
    }
    const std::string done = "done";
    library.journal_end(polled, StoredOutcome::completed, FailureCause::none, &done, {}, 1);
    const LibraryInfo info = library.info();

    // An empty library is created and closed at once; dividing the full library's start time by it
    // prints a ratio, so 3 ms against 1 ms prints 3.00.
    const auto empty_folder = folder / "empty";
    std::filesystem::create_directories(empty_folder);
    { JobLibrary empty(empty_folder / library_file_name); }
    const double start_full = start_ms(file);
    const double start_empty = start_ms(empty_folder / library_file_name);

    std::printf("library: list 50 %.1f ms; search 2-char zh %.1f ms, 3-char zh %.2f ms, word en "
                "%.2f ms; LIKE scan %.1f ms; journal per poll %.2f ms; start with library / "
                "empty %.2f; file %.0f MiB for %.0f MiB of text\n",
                list_ms, zh2_ms, zh3_ms, en_ms, scan_ms, median(journal_times),
                start_full / start_empty, mib(info.bytes), mib(text_bytes));
    return 0;
}
