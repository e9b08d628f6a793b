/*
 * Keeps a library of jobs in SQLite: each job uploads a file to a service in slices, has it
 * merged, polls until a result comes, and ends with a text split into timed sentences, all
 * journaled so another process can take an unfinished job over. Every public method takes mutex_
 * and works through statements prepared once per SQL and kept in statements_; the private read_
 * and helper methods expect the caller to hold the lock and, where they write, a transaction. A
 * read-only library writes nothing and hands out ids from a counter that starts past the newest
 * kept id. A job is claimed by writing this process's runner mark into it, and a job whose runner
 * is alive in another process is left alone. Edits keep the service's text in original_text, and
 * follow_sentences rebuilds the job's text from its sentences, taking the job out of the search
 * index before any change to its text and putting it back after.
 */
#include "job_library.h"

#include "bounded_json.h"
#include "console_log.h"
#include "library_file.h"
#include "library_schema.h"
#include "search_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Where the runner stands after the job's columns.
constexpr int runner_column = 23;

// The column order is fixed: read_job reads by position, 0 to 22, with the text at 16 and the
// edited flag (original_text IS NOT NULL) at 18. Any statement that adds the runner puts it at 23,
// which is runner_column.
#define JOB_COLUMNS_WITH(text)                                                                     \
    "id, path, bytes, mtime_ns, created_ms, started_ms, ended_ms, stage, task_id, slices_sent, "   \
    "slices_total, merge_sent, polls, service, outcome, cause, " text ", duration_ms, "            \
    "original_text IS NOT NULL, device, inode, blips, blips_since_ms"
// The full text at position 16, for reads that need it.
#define JOB_COLUMNS JOB_COLUMNS_WITH("text")
// typeof() tells a text from none without reading it.
#define JOB_COLUMNS_TEXT_LEFT JOB_COLUMNS_WITH("iif(typeof(text) = 'null', NULL, '')")

// Jobs holding every pair of the query (?2), then only those whose file name or
// text is LIKE ?1: the pairs find candidates, the LIKE decides.
#define FOUND_JOBS                                                                                 \
    "jobs WHERE id IN (SELECT rowid FROM job_pairs WHERE job_pairs MATCH ?2) AND (file_name LIKE " \
    "?1 ESCAPE '\\' OR text LIKE ?1 ESCAPE '\\')"

// A sentence's text, its own or cut from its place in job ?1's text.
#define OWN_TEXT                                                                                   \
    "coalesce(text, CAST(substr(CAST((SELECT text FROM jobs WHERE id = ?1) AS BLOB), text_at + "   \
    "1, "                                                                                          \
    "text_bytes) AS TEXT))"

// The first edit keeps the service's text; an edit back to it drops the copy.
// An edited sentence holds its own text rather than a place in the job's.
constexpr const char* edit_sentence_sql =
    "UPDATE sentences SET original_text = CASE WHEN ?3 = coalesce(original_text, " OWN_TEXT
    ") THEN NULL ELSE coalesce(original_text, " OWN_TEXT ") END, text = ?3, "
    "text_at = NULL, text_bytes = NULL WHERE job_id = ?1 AND seq = ?2";

// The newest job of a file, with its runner after its columns.
constexpr const char* file_job_sql =
    "SELECT " JOB_COLUMNS ", runner FROM jobs WHERE path = ?1 AND bytes = ?2 AND mtime_ns IS ?3 "
    "ORDER BY id DESC LIMIT 1";

// The jobs the history lists: every job but those still waiting in a queue.
#define LISTED "(outcome IS NOT NULL OR stage <> 'queued')"
// Counts what LISTED keeps by subtracting its complement (outcome IS NULL AND stage = 'queued')
// from all jobs, rather than filtering every row.
#define LISTED_COUNT                                                                               \
    "SELECT (SELECT count(*) FROM jobs) - (SELECT count(*) FROM jobs WHERE outcome IS NULL AND "   \
    "stage = 'queued')"

// ---- Values ----

TransferStage stage_named(const std::string& name) {
    // Each stage is matched by the name stage_name gives it, the same name the journal stores.
    for (const TransferStage stage :
         {TransferStage::queued, TransferStage::preparing, TransferStage::uploading,
          TransferStage::merging, TransferStage::processing, TransferStage::fetching,
          TransferStage::ended})
        if (name == stage_name(stage))
            return stage;
    // A stored stage name that no stage has reads as preparing.
    return TransferStage::preparing;
}

// Turns a stored cause name back into its value by trying every value from 1 up to 63 against
// cause_name; no name, or a name none of them has, gives none.
FailureCause cause_named(const std::optional<std::string>& name) {
    constexpr int causes_at_most = 64;
    // The loop does not run at all when name is empty, so a NULL column reads as none.
    for (int value = 1; name && value < causes_at_most; ++value) {
        const auto cause = static_cast<FailureCause>(value);
        if (*name == cause_name(cause))
            return cause;
    }
    return FailureCause::none;
}

// none is stored as NULL, which cause_named reads back as none.
std::optional<std::string> cause_text(FailureCause cause) {
    if (cause == FailureCause::none)
        return std::nullopt;
    return std::string(cause_name(cause));
}

// read_job reads "completed" as completed and any other non-null outcome as failed.
const char* outcome_text(StoredOutcome outcome) {
    return outcome == StoredOutcome::completed ? "completed" : "failed";
}

// Only the last part of the path goes into file_name, the column searches match on; for
// "/a/b/c.wav" that is "c.wav".
std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// A corrected sentence keeps the blanks its own words began and ended with,
// which joined it to its neighbours.
std::string with_blanks_of(const std::string& own, const std::string& corrected) {
    // Only space, tab and newline count as blanks.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    std::string kept;
    if (corrected.empty() || !blank(corrected.front()))
        for (std::size_t i = 0; i < own.size() && blank(own[i]); ++i)
            kept += own[i];
    kept += corrected;
    if (corrected.empty() || !blank(corrected.back())) {
        std::size_t from = own.size();
        while (from > 0 && blank(own[from - 1]))
            --from;
        // When own is blank throughout, from is 0 and its blanks were already copied in front, so
        // a non-empty corrected text does not get them a second time.
        if (from > 0 || corrected.empty())
            kept.append(own, from, std::string::npos);
    }
    return kept;
}

// Where a sentence lies in its job's text, looked for from where the one before
// ended: nothing when it is not there, and it keeps its own copy.
std::optional<std::size_t> place(const std::string& text, std::string_view sentence,
                                 std::size_t& cursor) {
    // Tries the spot where the last sentence ended first, which is where a sentence following on
    // directly lies, and searches further only if it is not there.
    std::size_t at = cursor;
    // cursor never goes past the end of text, because it only moves to the end of a match, so
    // compare is always given a start inside the string or at its end.
    if (text.compare(at, sentence.size(), sentence) != 0)
        at = text.find(sentence, cursor);
    // A sentence that is not found leaves cursor where it was, so the next sentence is looked for
    // from the same point. Example: for text "ab cd", "ab" is found at 0 and moves cursor to 2;
    // "cd" is not at 2, so it is searched for from 2, found at 3, and cursor moves to 5.
    if (at == std::string::npos)
        return std::nullopt;
    cursor = at + sentence.size();
    return at;
}

// Milliseconds since the clock's epoch, the form blips_since_ms is stored in; read_job turns it
// back into a time point.
std::int64_t time_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Null service data is stored as NULL. The dump is compact, and bytes that are not valid UTF-8 are
// replaced rather than making the dump throw.
std::optional<std::string> service_text(const nlohmann::json& service) {
    if (service.is_null())
        return std::nullopt;
    return service.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// With no snapshot, device and inode are stored as NULL, so the job matches no file later.
std::optional<std::int64_t> device_of(const std::optional<FileSnapshot>& file) {
    return file ? std::optional<std::int64_t>(file->device) : std::nullopt;
}

std::optional<std::int64_t> inode_of(const std::optional<FileSnapshot>& file) {
    return file ? std::optional<std::int64_t>(file->inode) : std::nullopt;
}

// A row's service data is input like a reply: nested no deeper than a reply
// may be, or it is dropped (the job keeps the rest of its row).
nlohmann::json service_data(const std::string& text, long long id) {
    try {
        return parse_bounded_json(text);
    } catch (const std::exception&) {
        log_line("job library: job " + std::to_string(id) +
                 " holds service data that is not "
                 "JSON or is nested too deep; it is left out");
        return nullptr;
    }
}

} // namespace

// stat follows symbolic links. A file that cannot be stat'ed, or one that is not a regular file,
// gives no snapshot.
std::optional<FileSnapshot> snapshot_of(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return snapshot_of(info);
}

std::optional<FileSnapshot> snapshot_of(const struct stat& info) {
    // Only regular files get a snapshot; a directory, pipe or device gives none.
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    constexpr std::int64_t nanoseconds_per_second = 1000000000;
    FileSnapshot snapshot;
    snapshot.bytes = static_cast<std::int64_t>(info.st_size);
    // Whole nanoseconds. Example: tv_sec 2 and tv_nsec 5 give 2000000005.
    snapshot.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * nanoseconds_per_second +
                        info.st_mtim.tv_nsec;
    // Kept as SQLite keeps integers: the same bits, signed.
    snapshot.device = static_cast<std::int64_t>(info.st_dev);
    snapshot.inode = static_cast<std::int64_t>(info.st_ino);
    return snapshot;
}

// With no database given, the library opens its file on disk.
JobLibrary::JobLibrary(const std::filesystem::path& file) : JobLibrary(file, nullptr) {}

// runner_ marks this process in every job it claims. A given database, such as the in-memory one,
// is used as it is, with nothing set aside.
JobLibrary::JobLibrary(const std::filesystem::path& file, std::unique_ptr<Database> db)
    : file_(file), runner_(process_mark(::getpid())) {
    // open_library is handed runner_ as well, so it opens the file in this runner's name.
    adopt(db ? OpenedFile{std::move(db), std::nullopt} : open_library(file, runner_));
}

// Switches the library onto an opened connection. The cached statements are cleared first because
// they were prepared on the old connection.
void JobLibrary::adopt(OpenedFile opened) {
    statements_.clear();
    db_ = std::move(opened.db);
    set_aside_ = std::move(opened.set_aside);
    // A read-only library never inserts, so the ids it hands out start past the newest kept job
    // and do not clash with one. Example: a max id of 41 gives 42, and an empty table gives 1.
    if (db_->read_only()) {
        Statement newest(*db_, "reading the newest id", "SELECT coalesce(max(id), 0) FROM jobs");
        const StatementUse use(newest);
        next_unkept_id_ = newest.step() ? newest.integer(0) + 1 : 1;
    }
}

// An in-memory library has an empty file_, so the destructor leaves without signing out. It starts
// at the newest schema.
std::unique_ptr<JobLibrary> JobLibrary::in_memory() {
    auto db = open_database(":memory:", Database::Access::read_write);
    migrate(*db, 0, newest_schema_version());
    return std::unique_ptr<JobLibrary>(new JobLibrary({}, std::move(db)));
}

// The library works in memory until open_awaited adopts the file.
std::unique_ptr<JobLibrary> JobLibrary::awaiting(const std::filesystem::path& file) {
    std::unique_ptr<JobLibrary> library = in_memory();
    library->awaited_ = file;
    return library;
}

// Returns true when nothing is awaited or once the file is adopted. It returns false while another
// process holds the file, or once this run has jobs in memory, which switching to the file would
// lose.
bool JobLibrary::open_awaited() {
    std::filesystem::path awaited;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (awaited_.empty())
            return true;
        if (has_jobs())
            return false;
        awaited = awaited_;
    }
    // Opening may wait out the busy timeout and check the whole file: every
    // other call, the watch's look at the data version too, goes on meanwhile.
    OpenedFile opened;
    try {
        opened = open_library(awaited, runner_);
    } catch (const SqliteError& error) {
        if (held_elsewhere(error))
            return false;
        throw;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Another call opened it first: this connection goes, that one stays signed in.
    if (awaited_.empty())
        return true;
    // Jobs were made in memory while the file was opening: the new connection signs out and is
    // dropped, but what it set aside is still reported by info.
    if (has_jobs()) {
        if (opened.set_aside)
            set_aside_ = std::move(opened.set_aside);
        leave(*opened.db);
        return false;
    }
    adopt(std::move(opened));
    // file_ is set only now, so the destructor signs the adopted connection out, and awaiting
    // clears in the same step.
    file_ = std::exchange(awaited_, {});
    return true;
}

// Called with mutex_ held.
bool JobLibrary::has_jobs() {
    Statement& any = prepared("reading this run's jobs", "SELECT count(*) FROM jobs");
    const StatementUse use(any);
    return any.step() && any.integer(0) != 0;
}

// The low byte of an extended result code is its primary code; for example SQLITE_BUSY_SNAPSHOT,
// 517, gives 5, which is SQLITE_BUSY.
bool held_elsewhere(const SqliteError& error) {
    const int primary = error.code() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// An in-memory or still-awaiting library has no file to sign out of. The statements go before the
// connection is signed out.
JobLibrary::~JobLibrary() {
    if (file_.empty())
        return;
    statements_.clear();
    leave(*db_);
}

// A read-only connection writes nothing, so it has nothing to sign out. A failure is swallowed,
// because this also runs from the destructor.
void JobLibrary::leave(Database& db) {
    if (db.read_only())
        return;
    try {
        sign_out(db, runner_);
        mark_closed_cleanly(db, true);
    } catch (const std::exception&) {
        // Checked in full at the next opening, as after a crash.
    }
}

int JobLibrary::schema_version() {
    return newest_schema_version();
}

// The target version is capped at the newest schema, and the migration starts from the version the
// file already has.
void JobLibrary::create_at_version(const std::filesystem::path& file, int version) {
    create_private_file(file);
    const std::unique_ptr<Database> db = open_database(file, Database::Access::read_write);
    migrate(*db, user_version(*db), std::min(version, newest_schema_version()));
}

// Each SQL is prepared on first use and the same statement is reused afterwards. The reference
// stays good until statements_ is cleared by adopt or the destructor.
Statement& JobLibrary::prepared(const char* purpose, const char* sql) {
    std::unique_ptr<Statement>& statement = statements_[sql];
    if (!statement)
        statement = std::make_unique<Statement>(*db_, purpose, sql);
    return *statement;
}

bool JobLibrary::writable() const {
    return !db_->read_only();
}

// A read-only library keeps nothing and only hands out the next id.
long long JobLibrary::create_job(const std::string& path, const std::optional<FileSnapshot>& file,
                                 std::int64_t created_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return next_unkept_id_++;
    Transaction creating(*db_);
    const long long id = insert_job(path, file, created_ms, TransferStage::preparing);
    creating.commit();
    return id;
}

// started_ms is set to created_ms (?5 is used for both). With no snapshot, bytes is 0 and mtime_ns
// is NULL. The caller holds the lock and a transaction, so the job and its index entry are
// committed together.
long long JobLibrary::insert_job(const std::string& path, const std::optional<FileSnapshot>& file,
                                 std::int64_t created_ms, TransferStage stage) {
    prepared("journaling a new job",
             "INSERT INTO jobs (path, file_name, bytes, mtime_ns, created_ms, started_ms, stage, "
             "runner, device, inode) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9)")
        .bind(path, file_name_of(path), file ? file->bytes : 0,
              file ? file->mtime_ns : std::nullopt, created_ms, stage_name(stage), runner_,
              device_of(file), inode_of(file))
        .run();
    const long long id = db_->last_insert_id();
    index(id);
    return id;
}

// The index row shares the job's id as its rowid, and its pairs come from the job's name and text
// as they stand now.
void JobLibrary::index(long long id) {
    prepared("indexing a job", "INSERT INTO job_pairs (rowid, pairs) SELECT id, "
                               "search_pairs(file_name, text) FROM jobs WHERE id = ?1")
        .bind(id)
        .run();
}

// The index's 'delete' command must be given the same values that were indexed, so it has to run
// before file_name or text change or the row is deleted.
void JobLibrary::unindex(long long id) {
    prepared("taking a job out of the index",
             "INSERT INTO job_pairs (job_pairs, rowid, pairs) SELECT 'delete', id, "
             "search_pairs(file_name, text) FROM jobs WHERE id = ?1")
        .bind(id)
        .run();
}

// Every file is queued in one transaction, so either all of them are kept or none is. A read-only
// library hands out one id per file and keeps nothing.
std::vector<long long> JobLibrary::enqueue_jobs(const std::vector<FileToQueue>& files,
                                                std::int64_t created_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long long> ids;
    if (!writable()) {
        for (std::size_t i = 0; i < files.size(); ++i)
            ids.push_back(next_unkept_id_++);
        return ids;
    }
    Transaction queuing(*db_);
    for (const FileToQueue& queued : files)
        ids.push_back(insert_job(queued.path, queued.file, created_ms, TransferStage::queued));
    queuing.commit();
    return ids;
}

// Overwrites the step columns with the latest progress; merge_sent is passed in on its own, apart
// from the progress.
void JobLibrary::journal_progress(long long id, const TransferProgress& progress, bool merge_sent) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    Statement& update =
        prepared("journaling a step",
                 "UPDATE jobs SET stage = ?2, task_id = ?3, slices_sent = ?4, slices_total = ?5, "
                 "merge_sent = ?6, polls = ?7, service = ?8, blips = ?9, blips_since_ms = ?10 "
                 "WHERE id = ?1");
    // With no blip time, the column is stored as NULL.
    const std::optional<std::int64_t> blips_since =
        progress.blips_since ? std::optional<std::int64_t>(time_ms(*progress.blips_since))
                             : std::nullopt;
    update
        .bind(id, stage_name(progress.stage), progress.task_id, progress.slices_sent,
              progress.slices_total, merge_sent, progress.polls, service_text(progress.service),
              progress.blips, blips_since)
        .run();
}

// Ends a job in one transaction: its old sentences go, it leaves the index, its outcome and text
// are written, it is indexed again, and then the new sentences are written. runner is cleared, so
// no process holds the job once it has ended.
void JobLibrary::journal_end(long long id, StoredOutcome outcome, FailureCause cause,
                             const std::string* text, const std::vector<SentenceView>& sentences,
                             std::int64_t ended_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    Transaction ending(*db_);
    // The old sentences go before the text they may lie in changes.
    prepared("dropping old sentences", "DELETE FROM sentences WHERE job_id = ?1").bind(id).run();
    // Unindexed while the old text is still in the row.
    unindex(id);
    // duration_ms is the last sentence's end time, or NULL when there are no sentences.
    prepared("journaling a job's end",
             "UPDATE jobs SET stage = 'ended', outcome = ?2, cause = ?3, text = ?4, "
             "original_text = NULL, duration_ms = ?5, ended_ms = ?6, runner = NULL WHERE id = ?1")
        .bind(id, outcome_text(outcome), cause_text(cause), text,
              sentences.empty() ? std::nullopt
                                : std::optional<std::int64_t>(sentences.back().ed_ms),
              ended_ms)
        .run();
    index(id);
    Statement& sentence = prepared(
        "keeping a sentence", "INSERT INTO sentences (job_id, seq, bg_ms, ed_ms, text_at, "
                              "text_bytes, text, speaker) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // Sentences are numbered from 1, which keeps seq 0 free for the job's own row in read_result.
    long long seq = 0;
    std::size_t cursor = 0;
    for (const SentenceView& kept : sentences) {
        // A sentence found in the text is stored as its offset and byte length (text_at,
        // text_bytes) with no text of its own. One that is not found, or any sentence of a job
        // with no text, keeps its own copy.
        const std::optional<std::size_t> at = text ? place(*text, kept.text, cursor) : std::nullopt;
        sentence
            .bind(id, ++seq, kept.bg_ms, kept.ed_ms,
                  at ? std::optional<std::int64_t>(static_cast<std::int64_t>(*at)) : std::nullopt,
                  at ? std::optional<std::int64_t>(static_cast<std::int64_t>(kept.text.size()))
                     : std::nullopt,
                  at ? std::nullopt : std::optional<std::string_view>(kept.text),
                  kept.speaker.empty() ? std::nullopt
                                       : std::optional<std::string_view>(kept.speaker))
            .run();
    }
    ending.commit();
}

// Resets every progress column and the outcome, and takes the file's current snapshot and this
// runner. It does not touch the text or the sentences.
void JobLibrary::restart_job(long long id, const std::optional<FileSnapshot>& file,
                             std::int64_t started_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    prepared("taking a job up from the start",
             "UPDATE jobs SET bytes = ?2, mtime_ns = ?3, started_ms = ?4, ended_ms = NULL, "
             "stage = 'preparing', task_id = '', slices_sent = 0, slices_total = 0, "
             "merge_sent = 0, polls = 0, service = NULL, outcome = NULL, cause = NULL, "
             "blips = 0, blips_since_ms = NULL, runner = ?5, device = ?6, inode = ?7 WHERE id = ?1")
        .bind(id, file ? file->bytes : 0, file ? file->mtime_ns : std::nullopt, started_ms, runner_,
              device_of(file), inode_of(file))
        .run();
}

// Polling goes on from the processing stage, and the task id and slice counts stay as they are.
void JobLibrary::reopen_for_polling(long long id, std::int64_t started_ms) {
    reopen(id, TransferStage::processing, started_ms);
}

// Uploading resumes from the slice count that was kept.
void JobLibrary::reopen_for_upload(long long id, std::int64_t started_ms) {
    reopen(id, TransferStage::uploading, started_ms);
}

// Only the stage, start time, outcome, cause and runner change; the other progress columns stay as
// they are.
void JobLibrary::reopen(long long id, TransferStage stage, std::int64_t started_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return;
    prepared("taking a job up again",
             "UPDATE jobs SET started_ms = ?2, ended_ms = NULL, stage = ?3, outcome = NULL, "
             "cause = NULL, runner = ?4 WHERE id = ?1")
        .bind(id, started_ms, stage_name(stage), runner_)
        .run();
}

// Takes every job with no outcome whose runner is no longer alive, in id order, inside one
// transaction so that two processes cannot both claim the same job.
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
            if (!runner_alive(unfinished.optional_text(runner_column)))
                claimed.push_back(read_job(unfinished));
    }
    // Claimed only after the select has been reset, because the same connection writes the rows it
    // was reading.
    for (const StoredJob& job : claimed)
        take(job.id);
    claiming.commit();
    return claimed;
}

// mtime_ns is compared with IS, so a job kept with no mtime matches a snapshot that has none.
std::optional<StoredJob> JobLibrary::latest_for_file(const std::string& path,
                                                     const FileSnapshot& file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& select = prepared("finding a file's job", file_job_sql);
    const StatementUse use(select);
    if (!select.bind(path, file.bytes, file.mtime_ns).step())
        return std::nullopt;
    return read_job(select);
}

// Only a running job can be held elsewhere, and only by a runner that is not this one and is still
// alive.
bool JobLibrary::runs_elsewhere(const StoredJob& job,
                                const std::optional<std::string>& runner) const {
    return job.outcome == StoredOutcome::running && runner != runner_ && runner_alive(runner);
}

void JobLibrary::take(long long id) {
    prepared("claiming a job", "UPDATE jobs SET runner = ?2 WHERE id = ?1").bind(id, runner_).run();
}

// A job held by a live runner in another process comes back with held_elsewhere, and the
// transaction is not committed; otherwise this runner takes the job.
JobLibrary::Claim JobLibrary::claim(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Claim claim;
    if (!writable())
        return claim;
    Transaction claiming(*db_);
    Statement& select = prepared("reading a job and its runner",
                                 "SELECT " JOB_COLUMNS ", runner FROM jobs WHERE id = ?1");
    {
        const StatementUse use(select);
        // No such job: the claim comes back as it was built.
        if (!select.bind(id).step())
            return claim;
        claim.job = read_job(select);
        claim.kind = runs_elsewhere(claim.job, select.optional_text(runner_column))
                         ? Claim::Kind::held_elsewhere
                         : Claim::Kind::claimed;
    }
    if (claim.kind == Claim::Kind::claimed) {
        take(id);
        claiming.commit();
    }
    return claim;
}

// Finds the newest job of this exact file version and decides whether to take it. A completed job,
// a failed one that failed_again says not to try again, or a running one with a live runner
// elsewhere is reported as held_elsewhere.
JobLibrary::Claim
JobLibrary::claim_file(const std::string& path, const FileSnapshot& file, std::int64_t created_ms,
                       const std::function<bool(const StoredJob&)>& failed_again) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Claim claim;
    if (!writable()) {
        claim.kind = Claim::Kind::claimed;
        claim.job.id = next_unkept_id_++;
        claim.job.path = path;
        return claim;
    }
    Transaction claiming(*db_);
    Statement& select = prepared("finding a file's job", file_job_sql);
    {
        const StatementUse use(select);
        if (select.bind(path, file.bytes, file.mtime_ns).step()) {
            claim.job = read_job(select);
            // With no failed_again given, a failed job is never failed for good, so a new job is
            // made for it.
            const bool failed_for_good = claim.job.outcome == StoredOutcome::failed &&
                                         failed_again && !failed_again(claim.job);
            if (claim.job.outcome == StoredOutcome::completed || failed_for_good ||
                runs_elsewhere(claim.job, select.optional_text(runner_column))) {
                claim.kind = Claim::Kind::held_elsewhere;
                return claim;
            }
            // Only a running job is taken over. A failed job that may be tried again keeps its old
            // row, and a new job is journaled beside it.
            if (claim.job.outcome == StoredOutcome::running)
                claim.kind = Claim::Kind::claimed;
        }
    }
    if (claim.kind == Claim::Kind::claimed) {
        take(claim.job.id);
    } else {
        claim = {Claim::Kind::claimed, {}};
        claim.job.id = insert_job(path, file, created_ms, TransferStage::preparing);
        claim.job.path = path;
        claim.job.bytes = file.bytes;
        claim.job.mtime_ns = file.mtime_ns;
        claim.job.device = file.device;
        claim.job.inode = file.inode;
        claim.job.created_ms = created_ms;
        claim.job.started_ms = created_ms;
    }
    claiming.commit();
    return claim;
}

// Reads the row by the positions JOB_COLUMNS fixes. The progress's total bytes come from the job's
// bytes, and a NULL outcome means the job is still running.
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
        job.progress.service = service_data(*service, job.id);
    const std::optional<std::string> outcome = row.optional_text(14);
    job.outcome = !outcome                  ? StoredOutcome::running
                  : *outcome == "completed" ? StoredOutcome::completed
                                            : StoredOutcome::failed;
    job.progress.cause = cause_named(row.optional_text(15));
    job.text = row.optional_text(16);
    job.duration_ms = row.optional_integer(17);
    job.edited = row.integer(18) != 0;
    job.device = row.optional_integer(19);
    job.inode = row.optional_integer(20);
    job.progress.blips = static_cast<int>(row.integer(21));
    if (const std::optional<std::int64_t> since = row.optional_integer(22))
        job.progress.blips_since =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(*since));
    return job;
}

// The full row, text included.
std::optional<StoredJob> JobLibrary::job(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& select = prepared("reading a job", "SELECT " JOB_COLUMNS " FROM jobs WHERE id = ?1");
    const StatementUse use(select);
    if (!select.bind(id).step())
        return std::nullopt;
    return read_job(select);
}

// text reads as "" when the job has a text and as NULL when it has none, so the text is told apart
// without being read.
std::optional<StoredJob> JobLibrary::job_outline(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& select = prepared("reading a job's outline",
                                 "SELECT " JOB_COLUMNS_TEXT_LEFT " FROM jobs WHERE id = ?1");
    const StatementUse use(select);
    if (!select.bind(id).step())
        return std::nullopt;
    return read_job(select);
}

std::vector<Sentence> JobLibrary::sentences(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return read_sentences(id);
}

std::optional<HeldResult> JobLibrary::result(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return read_result(id);
}

// Copies each sentence into owned strings, because the views point into the held result, which
// goes out of scope here.
std::vector<Sentence> JobLibrary::read_sentences(long long id) {
    std::vector<Sentence> kept;
    if (const std::optional<HeldResult> held = read_result(id))
        for (const SentenceView& sentence : held->sentences())
            kept.push_back({sentence.bg_ms, sentence.ed_ms, std::string(sentence.text),
                            std::string(sentence.speaker)});
    return kept;
}

// The job's row sorts first as seq 0, ahead of its sentences, which are numbered from 1. If the
// first row is not seq 0, the job does not exist.
std::optional<HeldResult> JobLibrary::read_result(long long id) {
    // The job's text first (seq 0), then its sentences: one query, one snapshot.
    Statement& select =
        prepared("reading sentences",
                 "SELECT 0, 0, 0, NULL, NULL, text, NULL FROM jobs WHERE id = ?1 UNION ALL "
                 "SELECT seq, bg_ms, ed_ms, text_at, text_bytes, text, speaker FROM sentences "
                 "WHERE job_id = ?1 ORDER BY 1");
    const StatementUse use(select);
    if (!select.bind(id).step() || select.integer(0) != 0)
        return std::nullopt;
    HeldResult::Builder held(select.text(5));
    while (select.step()) {
        // A sentence with no text of its own is a place in the job's text, read with its offset
        // and length; any other sentence carries its own text.
        if (select.is_null(5))
            held.add_placed(select.integer(1), select.integer(2), select.integer(3),
                            select.integer(4), select.text_view(6));
        else
            held.add(
                {select.integer(1), select.integer(2), select.text_view(5), select.text_view(6)});
    }
    return std::move(held).finish();
}

// An empty query counts every listed job; a query the index can serve counts through the pairs and
// then LIKE; any other query is counted with a LIKE scan.
long long JobLibrary::count(const std::string& query) {
    Statement& counting =
        query.empty() ? prepared("counting jobs", LISTED_COUNT)
        : indexed(query)
            ? prepared("counting found jobs", "SELECT count(*) FROM " FOUND_JOBS " AND " LISTED)
            : prepared("counting jobs by a scan",
                       "SELECT count(*) FROM jobs WHERE (text LIKE ?1 ESCAPE '\\' "
                       "OR file_name LIKE ?1 ESCAPE '\\') AND " LISTED);
    const StatementUse use(counting);
    // Each form binds only the parameters its own SQL has.
    if (query.empty())
        counting.bind();
    else if (indexed(query))
        counting.bind(like_pattern(query), pairs_query(query));
    else
        counting.bind(like_pattern(query));
    return counting.step() ? counting.integer(0) : 0;
}

// The three ways to list, each with the columns given.
#define LISTING(columns)                                                                           \
    "SELECT " columns " FROM jobs WHERE " LISTED " ORDER BY id DESC LIMIT ?3 OFFSET ?4"
// FOUND_JOBS uses ?1 and ?2, so all three forms take limit and offset as ?3 and ?4, which lets
// page_of bind the same four values to whichever form it uses.
#define FINDING(columns)                                                                           \
    "SELECT " columns " FROM " FOUND_JOBS " AND " LISTED " ORDER BY id DESC LIMIT ?3 OFFSET ?4"
#define SCANNING(columns)                                                                          \
    "SELECT " columns " FROM jobs WHERE (text LIKE ?1 ESCAPE '\\' OR file_name LIKE ?1 ESCAPE "    \
    "'\\') AND " LISTED " ORDER BY id DESC LIMIT ?3 OFFSET ?4"

// Outlines leave the text out: text reads as "" or NULL, as in job_outline.
LibraryPage JobLibrary::list_outlines(const std::string& query, long long offset, long long limit) {
    return page_of(query, offset, limit, false);
}

LibraryPage JobLibrary::list(const std::string& query, long long offset, long long limit) {
    return page_of(query, offset, limit, true);
}

// The way is chosen by row and column. Example: texts wanted and a query the index can serve give
// ways[1][1], "finding jobs". The total is counted under the same lock as the page.
LibraryPage JobLibrary::page_of(const std::string& query, long long offset, long long limit,
                                bool with_texts) {
    struct Way {
        const char* purpose;
        const char* sql;
    };
    // By whether the texts are read, then by every job, found by the index, or by a scan.
    static constexpr Way ways[2][3] = {
        {{"listing outlines", LISTING(JOB_COLUMNS_TEXT_LEFT)},
         {"finding outlines", FINDING(JOB_COLUMNS_TEXT_LEFT)},
         {"finding outlines by a scan", SCANNING(JOB_COLUMNS_TEXT_LEFT)}},
        {{"listing jobs", LISTING(JOB_COLUMNS)},
         {"finding jobs", FINDING(JOB_COLUMNS)},
         {"finding jobs by a scan", SCANNING(JOB_COLUMNS)}}};
    const Way& way = ways[with_texts ? 1 : 0][query.empty() ? 0 : indexed(query) ? 1 : 2];
    const std::lock_guard<std::mutex> lock(mutex_);
    LibraryPage page;
    page.total = count(query);
    Statement& select = prepared(way.purpose, way.sql);
    const StatementUse use(select);
    // An empty query binds "" as its pairs, which no form that runs for an empty query reads.
    select.bind(like_pattern(query), query.empty() ? std::string() : pairs_query(query), limit,
                offset);
    while (select.step()) {
        StoredJob job = read_job(select);
        // Only pages with their texts get an excerpt around the query.
        if (with_texts)
            job.excerpt = excerpt_of(job.text.value_or(""), query);
        page.jobs.push_back(std::move(job));
    }
    return page;
}

// Because of LISTED, a job still waiting in a queue is never found.
bool JobLibrary::finds(long long id, const std::string& query) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // One row: the index would only say what LIKE says. The name, never null,
    // is tried before the long text; every name holds the query "".
    Statement& select =
        prepared("finding a job", "SELECT 1 FROM jobs WHERE id = ?2 AND (file_name LIKE ?1 ESCAPE "
                                  "'\\' OR text LIKE ?1 ESCAPE '\\') AND " LISTED);
    const StatementUse use(select);
    return select.bind(like_pattern(query), id).step();
}

// Returns false for a read-only library or a missing job; in either case nothing is committed.
bool JobLibrary::remove(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return false;
    {
        Transaction removing(*db_);
        // Unindexed while the row still holds the values that were indexed.
        unindex(id);
        Statement& remove = prepared("removing a job", "DELETE FROM jobs WHERE id = ?1");
        remove.bind(id).run();
        if (db_->changes() == 0)
            return false;
        // Merged anew, the index keeps no segment that still lists the job.
        prepared("compacting the index", "INSERT INTO job_pairs (job_pairs) VALUES ('optimize')")
            .bind()
            .run();
        removing.commit();
    }
    // Runs after the commit, so the write-ahead log is copied into the database and emptied, and
    // the removed job leaves the log file too.
    db_->execute("flushing the journal", "PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

// bytes adds up the database file and its -wal file. A file that is absent adds nothing, and an
// in-memory library adds nothing.
LibraryInfo JobLibrary::info() {
    const std::lock_guard<std::mutex> lock(mutex_);
    LibraryInfo info;
    Statement& counting = prepared("counting jobs", LISTED_COUNT);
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
    info.awaiting = !awaited_.empty();
    return info;
}

// SQLite changes this value when another connection commits, which lets a watcher tell whether to
// read the library again.
long long JobLibrary::data_version() {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& version = prepared("reading the data version", "PRAGMA data_version");
    const StatementUse use(version);
    return version.bind().step() ? version.integer(0) : 0;
}

// The job, its sentences and its speakers' names are read under one lock, with separate
// statements.
std::optional<JobTranscript> JobLibrary::transcript(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    JobTranscript transcript;
    {
        Statement& select =
            prepared("reading a job", "SELECT " JOB_COLUMNS " FROM jobs WHERE id = ?1");
        const StatementUse use(select);
        if (!select.bind(id).step())
            return std::nullopt;
        transcript.job = read_job(select);
    }
    transcript.sentences = read_sentences(id);
    transcript.speakers = read_speakers(id);
    return transcript;
}

SpeakerNames JobLibrary::speaker_names(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return read_speakers(id);
}

// Maps each speaker to the name given to it.
SpeakerNames JobLibrary::read_speakers(long long id) {
    Statement& select = prepared("reading speakers' names",
                                 "SELECT speaker, name FROM speaker_names WHERE job_id = ?1");
    const StatementUse use(select);
    select.bind(id);
    SpeakerNames names;
    while (select.step())
        names[select.text(0)] = select.text(1);
    return names;
}

// A missing job reads as not ended.
bool JobLibrary::ended(long long id) {
    Statement& select = prepared("reading whether a job ended",
                                 "SELECT outcome IS NOT NULL FROM jobs WHERE id = ?1");
    const StatementUse use(select);
    return select.bind(id).step() && select.integer(0) != 0;
}

// Rebuilds the job's text from its sentences while keeping what stood between them in the
// service's text. Example: service text "Hi. Bye." with the second sentence edited from "Bye." to
// "Ciao.": "Hi." is found at 0, then "Bye." at 4 with the gap " " kept, giving "Hi. Ciao.".
std::string JobLibrary::joined_keeping_gaps(long long id) {
    std::string service_text;
    {
        Statement& select =
            prepared("reading a job's own text",
                     "SELECT coalesce(original_text, text) FROM jobs WHERE id = ?1");
        const StatementUse use(select);
        if (select.bind(id).step())
            service_text = select.text(0);
    }
    // Read by seq, as read_sentences returns the sentences, so originals[i] belongs to
    // sentences[i].
    std::vector<std::optional<std::string>> originals;
    {
        Statement& select =
            prepared("reading sentences' own texts",
                     "SELECT original_text FROM sentences WHERE job_id = ?1 ORDER BY seq");
        const StatementUse use(select);
        select.bind(id);
        while (select.step())
            originals.push_back(select.optional_text(0));
    }
    const std::vector<Sentence> sentences = read_sentences(id);
    std::string joined;
    std::size_t after = 0; // where the service's text goes on after the last sentence found
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        // A sentence is looked for by the service's text for it, kept in original_text once it has
        // been edited.
        const std::string& own =
            i < originals.size() && originals[i] ? *originals[i] : sentences[i].text;
        // An empty sentence is never searched for; it only adds its text.
        const std::size_t at = own.empty() ? std::string::npos : service_text.find(own, after);
        // What stood between the service's sentences, a blank between Latin ones, stays.
        if (at != std::string::npos) {
            // A sentence that is not found adds no gap, and `after` stays where it was.
            joined.append(service_text, after, at - after);
            after = at + own.size();
        }
        joined += with_blanks_of(own, sentences[i].text);
    }
    // The tail after the last sentence found is kept only when some sentence was found; otherwise
    // the result holds the sentences alone.
    if (after > 0)
        joined.append(service_text, after, std::string::npos);
    return joined;
}

// Keeps the job's text in step with its sentences inside the caller's transaction. When no
// sentence is edited any more, the service's text comes back; otherwise the rebuilt text is
// written, and the service's text is kept in original_text the first time.
void JobLibrary::follow_sentences(long long id) {
    Statement& edited =
        prepared("counting edited sentences",
                 "SELECT count(*) FROM sentences WHERE job_id = ?1 AND original_text IS NOT NULL");
    bool any_edited = false;
    {
        const StatementUse use(edited);
        any_edited = edited.bind(id).step() && edited.integer(0) > 0;
    }
    if (!any_edited) {
        // Never edited, or already brought back: the text and its index stand.
        Statement& kept = prepared("reading whether a job keeps its own text",
                                   "SELECT original_text IS NOT NULL FROM jobs WHERE id = ?1");
        {
            const StatementUse use(kept);
            if (!kept.bind(id).step() || kept.integer(0) == 0)
                return;
        }
        unindex(id);
        prepared("bringing back a job's text",
                 "UPDATE jobs SET text = original_text, original_text = NULL "
                 "WHERE id = ?1 AND original_text IS NOT NULL")
            .bind(id)
            .run();
        index(id);
        return;
    }
    // When the job already holds this rebuilt text and keeps the service's text, nothing is
    // written and the index stays as it is.
    const std::string joined = joined_keeping_gaps(id);
    Statement& same = prepared("reading whether a job's edited text changes",
                               "SELECT original_text IS NOT NULL AND text IS ?2 FROM jobs "
                               "WHERE id = ?1");
    {
        const StatementUse use(same);
        if (same.bind(id, joined).step() && same.integer(0) != 0)
            return;
    }
    unindex(id);
    // coalesce keeps the first copy of the service's text, so later edits never overwrite it with
    // an edited text.
    prepared("following a job's sentences",
             "UPDATE jobs SET original_text = coalesce(original_text, text), text = ?2 "
             "WHERE id = ?1")
        .bind(id, joined)
        .run();
    index(id);
}

// index counts sentences from 0, while seq counts from 1. Only an ended job's sentences can be
// edited, and a seq that does not exist changes no row, so the call returns false.
bool JobLibrary::edit_sentence(long long id, long long index, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable() || index < 0)
        return false;
    Transaction editing(*db_);
    if (!ended(id))
        return false;
    prepared("editing a sentence", edit_sentence_sql).bind(id, index + 1, text).run();
    if (db_->changes() == 0)
        return false;
    follow_sentences(id);
    editing.commit();
    return true;
}

// Every edited sentence gets the service's text back as text of its own, and once no sentence is
// edited, follow_sentences brings back the job's text as well.
bool JobLibrary::restore_originals(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return false;
    Transaction restoring(*db_);
    if (!ended(id))
        return false;
    prepared("bringing back the sentences' texts",
             "UPDATE sentences SET text = original_text, original_text = NULL "
             "WHERE job_id = ?1 AND original_text IS NOT NULL")
        .bind(id)
        .run();
    follow_sentences(id);
    restoring.commit();
    return true;
}

Corrections JobLibrary::corrections() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return read_corrections();
}

// Read in seq order and cut off at most_corrections, however many rows the table holds.
Corrections JobLibrary::read_corrections() {
    Corrections list;
    Statement& select =
        prepared("reading the corrections", "SELECT wrong, right FROM corrections ORDER BY seq");
    const StatementUse use(select);
    while (select.step() && list.size() < most_corrections)
        list.push_back({select.text(0), select.text(1)});
    return list;
}

// Replaces the whole list in one transaction; a correction with nothing to replace is dropped.
bool JobLibrary::set_corrections(const Corrections& corrections) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return false;
    Transaction setting(*db_);
    prepared("forgetting the corrections", "DELETE FROM corrections").run();
    Statement& insert =
        prepared("keeping a correction", "INSERT INTO corrections (wrong, right) VALUES (?1, ?2)");
    for (const Correction& correction : corrections)
        if (!correction.wrong.empty())
            insert.bind(correction.wrong, correction.right).run();
    setting.commit();
    return true;
}

// Runs each sentence through the correction list and edits only those it changes, rebuilding the
// job's text once at the end. Returns how many sentences changed; a read-only library, an empty
// list or a job that has not ended gives 0.
long long JobLibrary::apply_corrections(long long id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable())
        return 0;
    // The list read in the same snapshot as the sentences it changes.
    Transaction correcting(*db_);
    const Corrections list = read_corrections();
    if (list.empty() || !ended(id))
        return 0;
    long long changed = 0;
    const std::optional<HeldResult> held = read_result(id);
    if (!held)
        return 0;
    const std::vector<SentenceView> sentences = held->sentences();
    Statement& edit = prepared("editing a sentence", edit_sentence_sql);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const std::string text = corrected(sentences[i].text, list);
        if (text == sentences[i].text)
            continue;
        // The sentences come in seq order starting at 1, so the i-th is edited as seq i + 1.
        edit.bind(id, static_cast<long long>(i) + 1, text).run();
        ++changed;
    }
    if (changed > 0)
        follow_sentences(id);
    correcting.commit();
    return changed;
}

// An empty name removes the speaker's name; any other name adds it or replaces the one kept. An
// empty speaker, or a job that has not ended, is refused.
bool JobLibrary::name_speaker(long long id, const std::string& speaker, const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable() || speaker.empty())
        return false;
    Transaction naming(*db_);
    if (!ended(id))
        return false;
    if (name.empty())
        prepared("dropping a speaker's name",
                 "DELETE FROM speaker_names WHERE job_id = ?1 AND speaker = ?2")
            .bind(id, speaker)
            .run();
    else
        prepared("naming a speaker",
                 "INSERT INTO speaker_names (job_id, speaker, name) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT (job_id, speaker) DO UPDATE SET name = excluded.name")
            .bind(id, speaker, name)
            .run();
    naming.commit();
    return true;
}
