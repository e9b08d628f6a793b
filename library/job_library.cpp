#include "job_library.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

// ---- Schema ----

// Each step brings the schema from the version before it to its own number
// (its place in the list, from 1); a step, once shipped, never changes.
constexpr const char* migration_steps[] = {
    // 1: jobs, their sentences and a trigram index over text and file name.
    R"sql(
-- An id, once given, is never given again, even after its job is deleted.
CREATE TABLE jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    mtime_ns INTEGER,
    created_ms INTEGER NOT NULL,
    started_ms INTEGER NOT NULL,
    ended_ms INTEGER,
    stage TEXT NOT NULL,
    task_id TEXT NOT NULL DEFAULT '',
    slices_sent INTEGER NOT NULL DEFAULT 0,
    slices_total INTEGER NOT NULL DEFAULT 0,
    merge_sent INTEGER NOT NULL DEFAULT 0,
    polls INTEGER NOT NULL DEFAULT 0,
    service TEXT,
    outcome TEXT CHECK (outcome IN ('completed', 'failed')),
    cause TEXT,
    text TEXT,
    duration_ms INTEGER,
    runner TEXT
);
CREATE INDEX jobs_unfinished ON jobs (id) WHERE outcome IS NULL;
-- Small beside the rows with their texts: counting walks this instead.
CREATE INDEX jobs_created ON jobs (created_ms);
-- Whether the last program to close the file did so in order.
CREATE TABLE library_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    closed_cleanly INTEGER NOT NULL
);
INSERT INTO library_state (id, closed_cleanly) VALUES (1, 0);
CREATE TABLE sentences (
    job_id INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    bg_ms INTEGER NOT NULL,
    ed_ms INTEGER NOT NULL,
    text TEXT NOT NULL,
    speaker TEXT,
    PRIMARY KEY (job_id, seq)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE job_search USING fts5 (
    file_name, text, content = 'jobs', content_rowid = 'id',
    tokenize = 'trigram case_sensitive 0', detail = 'none'
);
CREATE TRIGGER jobs_indexed AFTER INSERT ON jobs BEGIN
    INSERT INTO job_search (rowid, file_name, text) VALUES (new.id, new.file_name, new.text);
END;
CREATE TRIGGER jobs_unindexed AFTER DELETE ON jobs BEGIN
    INSERT INTO job_search (job_search, rowid, file_name, text)
        VALUES ('delete', old.id, old.file_name, old.text);
END;
CREATE TRIGGER jobs_reindexed AFTER UPDATE OF file_name, text ON jobs BEGIN
    INSERT INTO job_search (job_search, rowid, file_name, text)
        VALUES ('delete', old.id, old.file_name, old.text);
    INSERT INTO job_search (rowid, file_name, text) VALUES (new.id, new.file_name, new.text);
END;
)sql",
};

constexpr int newest_schema = static_cast<int>(std::size(migration_steps));

// Queries shorter than this many characters find nothing in a trigram index.
constexpr std::size_t shortest_indexed_query = 3;
constexpr std::size_t excerpt_characters = 120;
constexpr std::size_t excerpt_context = 40;

#define JOB_COLUMNS                                                                                \
    "id, path, bytes, mtime_ns, created_ms, started_ms, ended_ms, stage, task_id, slices_sent, "   \
    "slices_total, merge_sent, polls, service, outcome, cause, text, duration_ms"

// Ids of the jobs whose file name or text is LIKE ?1, through the trigram index;
// SQLite checks each candidate against the column itself.
#define FOUND_IDS                                                                                  \
    "SELECT rowid FROM job_search WHERE file_name LIKE ?1 UNION "                                  \
    "SELECT rowid FROM job_search WHERE text LIKE ?1"

int user_version(Database& db) {
    Statement version(db, "reading the schema version", "PRAGMA user_version");
    const StatementUse use(version);
    return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

// Throws SqliteError (damaged) when the file is no usable database.
void check_usable(Database& db) {
    Statement check(db, "checking the library", "PRAGMA quick_check");
    const StatementUse use(check);
    if (!check.step() || check.text(0) != "ok")
        throw SqliteError(SQLITE_CORRUPT, "checking the library", "quick_check failed");
}

void migrate(Database& db, int from) {
    for (int version = from; version < newest_schema; ++version) {
        Transaction step(db);
        db.execute("migrating the library", migration_steps[version]);
        const std::string stamp = "PRAGMA user_version = " + std::to_string(version + 1);
        db.execute("migrating the library", stamp.c_str());
        step.commit();
    }
}

// The library is the owner's only: its file exists with mode 0600 before SQLite
// opens it, and SQLite gives its journal files the same mode.
void create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "creating " + file.string());
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Renames the file and its journal files aside; gives the new name.
std::string set_aside(const std::filesystem::path& file) {
    std::string target = file.string() + ".damaged-" + local_stamp();
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::rename(file.string() + suffix, target + suffix, ignored);
    }
    std::filesystem::rename(file, target);
    return target;
}

struct OpenedFile {
    std::unique_ptr<Database> db;
    std::optional<std::string> set_aside;
};

bool closed_cleanly(Database& db) {
    Statement state(db, "reading how the library was closed",
                    "SELECT closed_cleanly FROM library_state WHERE id = 1");
    const StatementUse use(state);
    return state.step() && state.integer(0) == 1;
}

void mark_closed_cleanly(Database& db, bool cleanly) {
    Statement mark(db, "marking how the library is closed",
                   "UPDATE library_state SET closed_cleanly = ?1 WHERE id = 1");
    mark.bind(cleanly).run();
}

// Opens a usable library: up to date, or read only when a newer program wrote it.
// The whole file is checked unless the last program closed it in order, so that
// a large library opens as fast as an empty one after an ordinary close.
std::unique_ptr<Database> open_usable(const std::filesystem::path& file) {
    create_private_file(file);
    auto db = std::make_unique<Database>(file, Database::Access::read_write);
    const int version = user_version(*db);
    const bool known = version >= 1 && version <= newest_schema;
    if (!known || !closed_cleanly(*db))
        check_usable(*db);
    if (version > newest_schema)
        return std::make_unique<Database>(file, Database::Access::read_only);
    db->execute("journaling ahead", "PRAGMA journal_mode=WAL");
    migrate(*db, version);
    mark_closed_cleanly(*db, false);
    return db;
}

OpenedFile open_library(const std::filesystem::path& file) {
    try {
        return {open_usable(file), std::nullopt};
    } catch (const SqliteError& error) {
        if (!error.damaged())
            throw;
    }
    std::string aside = set_aside(file);
    return {open_usable(file), std::move(aside)};
}

// ---- Values ----

TransferStage stage_named(const std::string& name) {
    for (const TransferStage stage :
         {TransferStage::preparing, TransferStage::uploading, TransferStage::merging,
          TransferStage::processing, TransferStage::fetching, TransferStage::ended})
        if (name == stage_name(stage))
            return stage;
    return TransferStage::preparing;
}

FailureCause cause_named(const std::optional<std::string>& name) {
    constexpr int causes_at_most = 64;
    for (int value = 1; name && value < causes_at_most; ++value) {
        const auto cause = static_cast<FailureCause>(value);
        if (*name == cause_name(cause))
            return cause;
    }
    return FailureCause::none;
}

std::optional<std::string> cause_text(FailureCause cause) {
    if (cause == FailureCause::none)
        return std::nullopt;
    return std::string(cause_name(cause));
}

const char* outcome_text(StoredOutcome outcome) {
    return outcome == StoredOutcome::completed ? "completed" : "failed";
}

std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

bool continues_character(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::size_t characters_in(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continues_character(c); }));
}

// Moves back over `count` characters from `at`, or to the start.
std::size_t back_characters(const std::string& text, std::size_t at, std::size_t count) {
    while (at > 0 && count > 0) {
        --at;
        if (!continues_character(text[at]))
            --count;
    }
    return at;
}

// Moves on over `count` characters from `at`, or to the end.
std::size_t on_characters(const std::string& text, std::size_t at, std::size_t count) {
    while (at < text.size() && count > 0) {
        ++at;
        while (at < text.size() && continues_character(text[at]))
            ++at;
        --count;
    }
    return at;
}

std::string excerpt_of(const std::string& text, const std::string& query) {
    const std::size_t match =
        query.empty() ? std::string::npos : ascii_lower(text).find(ascii_lower(query));
    if (match == std::string::npos)
        return text.substr(0, on_characters(text, 0, excerpt_characters));
    const std::size_t from = back_characters(text, match, excerpt_context);
    const std::size_t to = on_characters(text, match + query.size(), excerpt_context);
    return text.substr(from, to - from);
}

// A LIKE pattern that finds the query anywhere, its wildcards taken literally.
std::string like_pattern(const std::string& query) {
    std::string pattern = "%";
    for (const char c : query) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// The index answers LIKE without ESCAPE only, so a query holding a wildcard is scanned.
bool indexed(const std::string& query) {
    return characters_in(query) >= shortest_indexed_query &&
           query.find_first_of("%_") == std::string::npos;
}

// What ?1 is bound to for a query: escaped only where the statement says ESCAPE.
std::string pattern_for(const std::string& query) {
    return indexed(query) ? "%" + query + "%" : like_pattern(query);
}

std::optional<std::string> service_text(const nlohmann::json& service) {
    if (service.is_null())
        return std::nullopt;
    return service.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Who runs a job ----

// A process by its id and its start time, so that a reused id is not taken for it.
std::string process_mark(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return {};
    std::istringstream fields(line.substr(name_end + 2));
    std::string field;
    // The start time is the 22nd field; the state, the 3rd, comes first here.
    constexpr int start_time_after_state = 19;
    for (int i = 0; i <= start_time_after_state && fields >> field; ++i) {
    }
    return std::to_string(pid) + ":" + field;
}

bool runner_alive(const std::optional<std::string>& runner) {
    if (!runner)
        return false;
    const std::size_t colon = runner->find(':');
    if (colon == std::string::npos)
        return false;
    const pid_t pid = static_cast<pid_t>(std::stol(runner->substr(0, colon)));
    return pid > 0 && process_mark(pid) == *runner;
}

} // namespace

std::optional<FileSnapshot> snapshot_of(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    constexpr std::int64_t nanoseconds_per_second = 1000000000;
    return FileSnapshot{static_cast<std::int64_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * nanoseconds_per_second +
                            info.st_mtim.tv_nsec};
}

JobLibrary::JobLibrary(const std::filesystem::path& file) : JobLibrary(file, nullptr) {}

JobLibrary::JobLibrary(const std::filesystem::path& file, std::unique_ptr<Database> db)
    : file_(file), runner_(process_mark(::getpid())) {
    if (db) {
        db_ = std::move(db);
    } else {
        OpenedFile opened = open_library(file);
        db_ = std::move(opened.db);
        set_aside_ = std::move(opened.set_aside);
    }
    if (db_->read_only()) {
        Statement newest(*db_, "reading the newest id", "SELECT coalesce(max(id), 0) FROM jobs");
        const StatementUse use(newest);
        next_unkept_id_ = newest.step() ? newest.integer(0) + 1 : 1;
    }
}

std::unique_ptr<JobLibrary> JobLibrary::in_memory() {
    auto db = std::make_unique<Database>(":memory:", Database::Access::read_write);
    migrate(*db, 0);
    return std::unique_ptr<JobLibrary>(new JobLibrary({}, std::move(db)));
}

JobLibrary::~JobLibrary() {
    if (!writable() || file_.empty())
        return;
    try {
        statements_.clear();
        mark_closed_cleanly(*db_, true);
    } catch (const std::exception&) {
        // Checked in full at the next opening, as after a crash.
    }
}

int JobLibrary::schema_version() {
    return newest_schema;
}

Statement& JobLibrary::prepared(const char* purpose, const char* sql) {
    std::unique_ptr<Statement>& statement = statements_[sql];
    if (!statement)
        statement = std::make_unique<Statement>(*db_, purpose, sql);
    return *statement;
}

bool JobLibrary::writable() const {
    return !db_->read_only();
}

long long JobLibrary::create_job(const std::string& path, const std::optional<FileSnapshot>& file,
                                 std::int64_t created_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return next_unkept_id_++;
    Statement& insert = prepared(
        "journaling a new job",
        "INSERT INTO jobs (path, file_name, bytes, mtime_ns, created_ms, started_ms, stage, "
        "runner) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'preparing', ?6)");
    insert
        .bind(path, file_name_of(path), file ? file->bytes : 0,
              file ? file->mtime_ns : std::nullopt, created_ms, runner_)
        .run();
    return db_->last_insert_id();
}

void JobLibrary::journal_progress(long long id, const TransferProgress& progress, bool merge_sent) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    Statement& update =
        prepared("journaling a step",
                 "UPDATE jobs SET stage = ?2, task_id = ?3, slices_sent = ?4, slices_total = ?5, "
                 "merge_sent = ?6, polls = ?7, service = ?8 WHERE id = ?1");
    update
        .bind(id, stage_name(progress.stage), progress.task_id, progress.slices_sent,
              progress.slices_total, merge_sent, progress.polls, service_text(progress.service))
        .run();
}

void JobLibrary::journal_end(long long id, StoredOutcome outcome, FailureCause cause,
                             const std::string* text, const std::vector<SentenceView>& sentences,
                             std::int64_t ended_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    Transaction ending(*db_);
    prepared("dropping old sentences", "DELETE FROM sentences WHERE job_id = ?1").bind(id).run();
    Statement& sentence = prepared(
        "keeping a sentence",
        "INSERT INTO sentences (job_id, seq, bg_ms, ed_ms, text, speaker) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)");
    long long seq = 0;
    for (const SentenceView& kept : sentences)
        sentence
            .bind(id, ++seq, kept.bg_ms, kept.ed_ms, kept.text,
                  kept.speaker.empty() ? std::nullopt
                                       : std::optional<std::string_view>(kept.speaker))
            .run();
    prepared("journaling a job's end",
             "UPDATE jobs SET stage = 'ended', outcome = ?2, cause = ?3, text = ?4, "
             "duration_ms = (SELECT ed_ms FROM sentences WHERE job_id = ?1 ORDER BY seq DESC "
             "LIMIT 1), ended_ms = ?5, runner = NULL WHERE id = ?1")
        .bind(id, outcome_text(outcome), cause_text(cause), text, ended_ms)
        .run();
    ending.commit();
}

void JobLibrary::restart_job(long long id, const std::optional<FileSnapshot>& file,
                             std::int64_t started_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    prepared("taking a job up from the start",
             "UPDATE jobs SET bytes = ?2, mtime_ns = ?3, started_ms = ?4, ended_ms = NULL, "
             "stage = 'preparing', task_id = '', slices_sent = 0, slices_total = 0, "
             "merge_sent = 0, polls = 0, service = NULL, outcome = NULL, cause = NULL, "
             "runner = ?5 WHERE id = ?1")
        .bind(id, file ? file->bytes : 0, file ? file->mtime_ns : std::nullopt, started_ms, runner_)
        .run();
}

void JobLibrary::reopen_for_polling(long long id, std::int64_t started_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    prepared("taking a job up at its polls",
             "UPDATE jobs SET started_ms = ?2, ended_ms = NULL, stage = 'processing', "
             "outcome = NULL, cause = NULL, runner = ?3 WHERE id = ?1")
        .bind(id, started_ms, runner_)
        .run();
}

std::vector<StoredJob> JobLibrary::claim_unfinished() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StoredJob> claimed;
    if (!writable())
        return claimed;
    Transaction claiming(*db_);
    Statement& unfinished =
        prepared("finding unfinished jobs",
                 "SELECT " JOB_COLUMNS ", runner FROM jobs WHERE outcome IS NULL ORDER BY id");
    {
        const StatementUse use(unfinished);
        while (unfinished.step())
            if (!runner_alive(unfinished.optional_text(18)))
                claimed.push_back(read_job(unfinished));
    }
    Statement& claim = prepared("claiming a job", "UPDATE jobs SET runner = ?2 WHERE id = ?1");
    for (const StoredJob& job : claimed)
        claim.bind(job.id, runner_).run();
    claiming.commit();
    return claimed;
}

StoredJob JobLibrary::read_job(const Statement& row) const {
    StoredJob job;
    job.id = row.integer(0);
    job.path = row.text(1);
    job.bytes = row.integer(2);
    job.mtime_ns = row.optional_integer(3);
    job.created_ms = row.integer(4);
    job.started_ms = row.integer(5);
    job.ended_ms = row.optional_integer(6);
    job.progress.stage = stage_named(row.text(7));
    job.progress.task_id = row.text(8);
    job.progress.bytes_total = job.bytes;
    job.progress.slices_sent = row.integer(9);
    job.progress.slices_total = row.integer(10);
    job.merge_sent = row.integer(11) != 0;
    job.progress.polls = static_cast<int>(row.integer(12));
    if (const std::optional<std::string> service = row.optional_text(13))
        job.progress.service = nlohmann::json::parse(*service, nullptr, false);
    const std::optional<std::string> outcome = row.optional_text(14);
    job.outcome = !outcome                  ? StoredOutcome::running
                  : *outcome == "completed" ? StoredOutcome::completed
                                            : StoredOutcome::failed;
    job.progress.cause = cause_named(row.optional_text(15));
    job.text = row.optional_text(16);
    job.duration_ms = row.optional_integer(17);
    return job;
}

std::optional<StoredJob> JobLibrary::job(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& select = prepared("reading a job", "SELECT " JOB_COLUMNS " FROM jobs WHERE id = ?1");
    const StatementUse use(select);
    if (!select.bind(id).step())
        return std::nullopt;
    return read_job(select);
}

std::vector<Sentence> JobLibrary::sentences(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& select = prepared(
        "reading sentences",
        "SELECT bg_ms, ed_ms, text, speaker FROM sentences WHERE job_id = ?1 ORDER BY seq");
    const StatementUse use(select);
    select.bind(id);
    std::vector<Sentence> kept;
    while (select.step())
        kept.push_back({select.integer(0), select.integer(1), select.text(2),
                        select.optional_text(3).value_or("")});
    return kept;
}

long long JobLibrary::count(const std::string& query) {
    Statement& counting =
        query.empty()    ? prepared("counting jobs", "SELECT count(*) FROM jobs")
        : indexed(query) ? prepared("counting found jobs", "SELECT count(*) FROM (" FOUND_IDS ")")
                         : prepared("counting jobs by a scan",
                                    "SELECT count(*) FROM jobs WHERE text LIKE ?1 ESCAPE '\\' "
                                    "OR file_name LIKE ?1 ESCAPE '\\'");
    const StatementUse use(counting);
    if (query.empty())
        counting.bind();
    else
        counting.bind(pattern_for(query));
    return counting.step() ? counting.integer(0) : 0;
}

LibraryPage JobLibrary::list(const std::string& query, long long offset, long long limit) {
    const std::lock_guard<std::mutex> lock(mutex_);
    LibraryPage page;
    page.total = count(query);
    Statement& select =
        query.empty() ? prepared("listing jobs", "SELECT " JOB_COLUMNS
                                                 " FROM jobs ORDER BY id DESC LIMIT ?2 OFFSET ?3")
        : indexed(query)
            ? prepared("finding jobs", "SELECT " JOB_COLUMNS " FROM jobs WHERE id IN (" FOUND_IDS
                                       ") ORDER BY id DESC LIMIT ?2 OFFSET ?3")
            : prepared("finding jobs by a scan",
                       "SELECT " JOB_COLUMNS " FROM jobs WHERE text LIKE ?1 ESCAPE '\\' OR "
                       "file_name LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT ?2 OFFSET ?3");
    const StatementUse use(select);
    select.bind(pattern_for(query), limit, offset);
    while (select.step()) {
        StoredJob job = read_job(select);
        job.excerpt = excerpt_of(job.text.value_or(""), query);
        page.jobs.push_back(std::move(job));
    }
    return page;
}

bool JobLibrary::remove(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return false;
    {
        Transaction removing(*db_);
        Statement& remove = prepared("removing a job", "DELETE FROM jobs WHERE id = ?1");
        remove.bind(id).run();
        if (db_->changes() == 0)
            return false;
        // Merged anew, the index keeps no segment that still lists the job.
        prepared("compacting the index", "INSERT INTO job_search (job_search) VALUES ('optimize')")
            .bind()
            .run();
        removing.commit();
    }
    db_->execute("flushing the journal", "PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

LibraryInfo JobLibrary::info() {
    const std::lock_guard<std::mutex> lock(mutex_);
    LibraryInfo info;
    Statement& counting = prepared("counting jobs", "SELECT count(*) FROM jobs");
    {
        const StatementUse use(counting);
        info.jobs = counting.bind().step() ? counting.integer(0) : 0;
    }
    for (const char* suffix : {"", "-wal"}) {
        std::error_code absent;
        const auto size = std::filesystem::file_size(file_.string() + suffix, absent);
        if (!absent && !file_.empty())
            info.bytes += static_cast<std::int64_t>(size);
    }
    info.read_only = db_->read_only();
    info.set_aside = set_aside_;
    return info;
}
