#pragma once

#include "corrections.h"
#include "held_result.h"
#include "result_formats.h"
#include "search_index.h"
#include "sqlite_database.h"
#include "transfer_progress.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// The library's file name, beside the credential file.
inline constexpr const char* library_file_name = "ruvasto.db";

// How a kept job ended; running until its end is journaled.
enum class StoredOutcome { running, completed, failed };

// One job as the library keeps it. Times are milliseconds since the epoch.
// Its moves are noexcept; the check sees into json's move, as for TransferProgress.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct StoredJob {
    long long id = 0;
    std::string path;
    std::int64_t bytes = 0;               // the file's size at the start
    std::optional<std::int64_t> mtime_ns; // its modification time then, when it could be read
    std::optional<std::int64_t> device;   // the file's device and inode then: none in a
    std::optional<std::int64_t> inode;    // job an older program journaled
    std::int64_t created_ms = 0;
    std::int64_t started_ms = 0;
    std::optional<std::int64_t> ended_ms;
    TransferProgress progress; // stage, task id, slices, polls, service data, cause
    bool merge_sent = false;
    StoredOutcome outcome = StoredOutcome::running;
    std::optional<std::string> text;
    std::optional<std::int64_t> duration_ms; // the last sentence's end
    bool edited = false;                     // its text holds the user's corrections
    std::string excerpt;                     // set by list only
};

// A job with the transcript as its user reads it: edits applied, speakers named.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct JobTranscript {
    StoredJob job;
    std::vector<Sentence> sentences;
    SpeakerNames speakers;
};

// The file's size, modification time, device and inode, as a job notes them at its start.
struct FileSnapshot {
    std::int64_t bytes = 0;
    std::optional<std::int64_t> mtime_ns;
    std::int64_t device = 0;
    std::int64_t inode = 0;
};
// Nothing when the file cannot be read or is no regular file.
std::optional<FileSnapshot> snapshot_of(const std::filesystem::path& file);
std::optional<FileSnapshot> snapshot_of(const struct stat& info);

// A file to queue, as it was when it was queued.
struct FileToQueue {
    std::string path;
    std::optional<FileSnapshot> file;
};

struct LibraryPage {
    long long total = 0;
    std::vector<StoredJob> jobs; // newest first
};

struct LibraryInfo {
    long long jobs = 0;     // as list counts them
    std::int64_t bytes = 0; // the file and its journal
    bool read_only = false;
    std::optional<std::string> set_aside; // where an unusable file went at this start
    bool awaiting = false;                // the file is held by another program
};

struct OpenedFile;

// Another program holds the file: a write (or, outside WAL, a read) waited in vain.
bool held_elsewhere(const SqliteError& error);

// Every job and transcript across runs, in one SQLite file; the only place
// that knows the schema. Safe to call from any thread: one lock serialises
// every use. Writes fail with SqliteError, and do nothing in a library that
// is read only (a newer program's file): its jobs then live for this run only.
// It never holds credentials.
class JobLibrary {
  public:
    // Opens `file`, creating it (mode 0600) or bringing its schema up to date.
    // A newer schema opens read only; a file that is no usable database is
    // renamed to FILE.damaged-YYYYMMDD-HHMMSS and a new one started.
    explicit JobLibrary(const std::filesystem::path& file);
    // A library in memory, for a run whose folder takes no file.
    static std::unique_ptr<JobLibrary> in_memory();
    // A library in memory for now, waiting for `file`, which another program
    // holds, to be opened by open_awaited.
    static std::unique_ptr<JobLibrary> awaiting(const std::filesystem::path& file);
    // Opens the file awaited, once: true when the library is now that file, or
    // waits for none.
    // False while it stays held (SqliteError busy or locked is taken for
    // that), and for good once this run has a job of its own in memory, whose
    // id the file may give another job. Other failures throw.
    bool open_awaited();
    JobLibrary(const JobLibrary&) = delete;
    JobLibrary& operator=(const JobLibrary&) = delete;
    ~JobLibrary();

    // The schema version this program writes.
    static int schema_version();
    // A new file at an older schema, as an older program left it: for the tests
    // of the steps from there.
    static void create_at_version(const std::filesystem::path& file, int version);

    // Journal points. Each commits before it returns.
    long long create_job(const std::string& path, const std::optional<FileSnapshot>& file,
                         std::int64_t created_ms);
    // Jobs in stage "queued", all in one commit; their ids in the order given.
    std::vector<long long> enqueue_jobs(const std::vector<FileToQueue>& files,
                                        std::int64_t created_ms);
    void journal_progress(long long id, const TransferProgress& progress, bool merge_sent);
    // `text` is the text the job set, or null for none; bound where it stands.
    void journal_end(long long id, StoredOutcome outcome, FailureCause cause,
                     const std::string* text, const std::vector<SentenceView>& sentences,
                     std::int64_t ended_ms);
    // Takes a job up again from the preparation, with the file as it is now.
    void restart_job(long long id, const std::optional<FileSnapshot>& file,
                     std::int64_t started_ms);
    // Takes an ended job up again where it polls its own task.
    void reopen_for_polling(long long id, std::int64_t started_ms);
    // Takes a job up again where its upload was cut, on its own task.
    void reopen_for_upload(long long id, std::int64_t started_ms);

    // Jobs that were running when their program ended, and are now this
    // program's to take up: no living program runs them.
    std::vector<StoredJob> claim_unfinished();
    // The newest job of the file at `path` as it was then: the same size and
    // modification time.
    std::optional<StoredJob> latest_for_file(const std::string& path, const FileSnapshot& file);
    // Makes a job this program's to take up, unless a living program runs it.
    struct Claim {
        enum class Kind { claimed, held_elsewhere, unknown };
        Kind kind = Kind::unknown;
        StoredJob job; // as it was when claimed
    };
    Claim claim(long long id);
    // Makes the file, as it is now, this program's to send, in one commit, so
    // that two programs given one file never both send it: the newest job of
    // the file claimed when it was left running, else a new job unless that
    // job completed, a living program runs it, or it failed and
    // `failed_again` (when given) says not to send it again; that job is then
    // held elsewhere.
    Claim claim_file(const std::string& path, const FileSnapshot& file, std::int64_t created_ms,
                     const std::function<bool(const StoredJob&)>& failed_again = {});

    // A job's text and sentences are always the edited ones; the service's
    // originals come back only through restore_originals.
    std::optional<StoredJob> job(long long id);
    // The job with its text left in the file: a text it has reads as "".
    std::optional<StoredJob> job_outline(long long id);
    std::vector<Sentence> sentences(long long id);
    // The job's text with its sentences held in it, in one read; none for no such job.
    std::optional<HeldResult> result(long long id);
    SpeakerNames speaker_names(long long id);
    // The job, its sentences and its speakers' names, read together.
    std::optional<JobTranscript> transcript(long long id);

    // Corrections. Each commits before it returns; false when the job has no
    // such sentence or has not ended.

    // Sets sentence `index` (from 0) to `text`, keeping the service's own
    // beside it; the job's text becomes its sentences' texts joined.
    bool edit_sentence(long long id, long long index, const std::string& text);
    // Brings back the service's texts of the job and every sentence.
    bool restore_originals(long long id);
    // The job's own name for the service's speaker id; "" gives back the default.
    bool name_speaker(long long id, const std::string& speaker, const std::string& name);
    // The user's list of corrections, in its order.
    Corrections corrections();
    // Puts `corrections` in the list's place, in one commit; false when the library keeps nothing.
    bool set_corrections(const Corrections& corrections);
    // Makes the list's corrections in an ended job's sentences, each changed
    // one an edit as edit_sentence makes it, in one commit: how many changed
    // (0 too for no such job).
    long long apply_corrections(long long id);
    // Every job (query "") or those whose text or file name holds the query;
    // a job still waiting in a queue is not yet history.
    LibraryPage list(const std::string& query, long long offset, long long limit);
    // Whether list(query, ...) holds job `id`, wherever in its pages.
    bool finds(long long id, const std::string& query);
    // The same jobs with their texts left in the file (a text reads as "") and
    // no excerpts: what a list of many long jobs can hold.
    LibraryPage list_outlines(const std::string& query, long long offset, long long limit);
    // Removes a job, its sentences and its index rows, and flushes the journal
    // so their bytes are gone from the file and its WAL. False for no such job.
    bool remove(long long id);
    LibraryInfo info();
    // Changes whenever another connection, such as the command line's, has
    // committed to the file since the last look; this one's own writes leave it.
    long long data_version();

  private:
    // With a database already open and up to date, or none to open `file`.
    JobLibrary(const std::filesystem::path& file, std::unique_ptr<Database> db);

    // Journals a new job of this program at `stage`, in its index too; its id.
    long long insert_job(const std::string& path, const std::optional<FileSnapshot>& file,
                         std::int64_t created_ms, TransferStage stage);
    // Whether a living program other than this one runs the job, as `runner` marks it.
    bool runs_elsewhere(const StoredJob& job, const std::optional<std::string>& runner) const;
    // Makes the job this program's to run.
    void take(long long id);
    // Takes an ended job up again at `stage`, on its own task.
    void reopen(long long id, TransferStage stage, std::int64_t started_ms);
    // Makes `opened` the library's connection, its statements prepared anew.
    void adopt(OpenedFile opened);
    Statement& prepared(const char* purpose, const char* sql);
    // Whether this run has kept a job in the library as it is now.
    bool has_jobs();
    // Signs this program out of a connection to the file it lets go, as a close in order does.
    void leave(Database& db);
    bool writable() const;
    // The search index follows a job's file name and text: taken out with
    // what they were before they change, put in with what they are after.
    void index(long long id);
    void unindex(long long id);
    StoredJob read_job(const Statement& row) const;
    long long count(const std::string& query);
    // A page of list, or of list_outlines without `with_texts`.
    LibraryPage page_of(const std::string& query, long long offset, long long limit,
                        bool with_texts);
    bool ended(long long id);
    std::vector<Sentence> read_sentences(long long id);
    std::optional<HeldResult> read_result(long long id);
    SpeakerNames read_speakers(long long id);
    Corrections read_corrections();
    // The job's text after an edit: its sentences joined, or the service's
    // own once no sentence differs from it.
    void follow_sentences(long long id);
    // The sentences' texts joined with what stood between them in the service's text.
    std::string joined_keeping_gaps(long long id);

    std::filesystem::path file_;
    std::filesystem::path awaited_;
    std::mutex mutex_;
    std::unique_ptr<Database> db_;
    std::optional<std::string> set_aside_;
    // Prepared statements, by their SQL; they go before the connection.
    std::map<const char*, std::unique_ptr<Statement>> statements_;
    // A read-only library still gives this run's jobs ids of their own.
    long long next_unkept_id_ = 0;
    // This program, as it marks the jobs it runs.
    std::string runner_;
};
