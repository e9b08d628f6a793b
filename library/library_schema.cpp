#include "library_schema.h"

#include <algorithm>
#include <iterator>
#include <sqlite3.h>
#include <string>

namespace {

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
    // 2: search by pairs of characters, so that a two-character query (most Chinese
    // words) is answered by the index too. The index is contentless: it keeps
    // tokens, not a copy of the text. A sentence that lies in its job's text
    // keeps where, instead of its own copy.
    R"sql(
DROP TRIGGER jobs_indexed;
DROP TRIGGER jobs_unindexed;
DROP TRIGGER jobs_reindexed;
DROP TABLE job_search;
CREATE VIRTUAL TABLE job_pairs USING fts5 (
    pairs, content = '', tokenize = 'ascii', detail = 'none'
);
INSERT INTO job_pairs (rowid, pairs) SELECT id, search_pairs(file_name, text) FROM jobs;
CREATE TRIGGER jobs_paired AFTER INSERT ON jobs BEGIN
    INSERT INTO job_pairs (rowid, pairs) VALUES (new.id, search_pairs(new.file_name, new.text));
END;
CREATE TRIGGER jobs_unpaired AFTER DELETE ON jobs BEGIN
    INSERT INTO job_pairs (job_pairs, rowid, pairs)
        VALUES ('delete', old.id, search_pairs(old.file_name, old.text));
END;
CREATE TRIGGER jobs_repaired AFTER UPDATE OF file_name, text ON jobs BEGIN
    INSERT INTO job_pairs (job_pairs, rowid, pairs)
        VALUES ('delete', old.id, search_pairs(old.file_name, old.text));
    INSERT INTO job_pairs (rowid, pairs) VALUES (new.id, search_pairs(new.file_name, new.text));
END;
-- text_at and text_bytes place the sentence in its job's text; text, where
-- set, is its own and wins.
CREATE TABLE sentences_placed (
    job_id INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    bg_ms INTEGER NOT NULL,
    ed_ms INTEGER NOT NULL,
    text_at INTEGER,
    text_bytes INTEGER,
    text TEXT,
    speaker TEXT,
    PRIMARY KEY (job_id, seq)
) WITHOUT ROWID;
-- Sentences joined in order make their job's text; any that do not are kept as they are.
INSERT INTO sentences_placed (job_id, seq, bg_ms, ed_ms, text_at, text_bytes, text, speaker)
SELECT placed.job_id, placed.seq, placed.bg_ms, placed.ed_ms,
       iif(placed.lies, placed.text_at, NULL), iif(placed.lies, placed.text_bytes, NULL),
       iif(placed.lies, NULL, placed.text), placed.speaker
FROM (
    SELECT running.*, coalesce(substr(CAST(jobs.text AS BLOB), running.text_at + 1,
                                      running.text_bytes) = CAST(running.text AS BLOB), 0) AS lies
    FROM (
        SELECT sentences.*, length(CAST(text AS BLOB)) AS text_bytes,
               sum(length(CAST(text AS BLOB))) OVER (PARTITION BY job_id ORDER BY seq)
                   - length(CAST(text AS BLOB)) AS text_at
        FROM sentences
    ) AS running JOIN jobs ON jobs.id = running.job_id
) AS placed;
DROP TABLE sentences;
ALTER TABLE sentences_placed RENAME TO sentences;
-- Before a job's text changes, the sentences placed in it take their own copies.
CREATE TRIGGER jobs_text_changing BEFORE UPDATE OF text ON jobs BEGIN
    UPDATE sentences
        SET text = CAST(substr(CAST(old.text AS BLOB), text_at + 1, text_bytes) AS TEXT),
            text_at = NULL, text_bytes = NULL
        WHERE job_id = old.id AND text IS NULL;
END;
)sql",
    // 3: a file given again is found by its path, size and modification time
    // without a walk over every job's row and text.
    R"sql(
CREATE INDEX jobs_by_file ON jobs (path, bytes, mtime_ns);
)sql",
    // 4: the user's corrections beside the service's originals, and names for speakers.
    R"sql(
-- The service's text of a sentence, or of a whole job, once the user edited it.
ALTER TABLE sentences ADD COLUMN original_text TEXT;
ALTER TABLE jobs ADD COLUMN original_text TEXT;
CREATE TABLE speaker_names (
    job_id INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
    speaker TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (job_id, speaker)
) WITHOUT ROWID;
)sql",
    // 5: with two programs on one file, one flag cannot say whether it was
    // closed in order: each program that opens it signs in and out instead.
    R"sql(
CREATE TABLE openers (runner TEXT PRIMARY KEY) WITHOUT ROWID;
)sql",
    // 6: the file a job was given is known by its device and inode too, so that
    // another file put in its place, even of the same size and time, is told apart.
    R"sql(
ALTER TABLE jobs ADD COLUMN device INTEGER;
ALTER TABLE jobs ADD COLUMN inode INTEGER;
)sql",
    // 7: the schema is not trusted to run code, and SQLite lets no trigger of an
    // untrusted schema write the index: the library keeps the index itself.
    R"sql(
DROP TRIGGER jobs_paired;
DROP TRIGGER jobs_unpaired;
DROP TRIGGER jobs_repaired;
)sql",
    // 8: calls in a row that got no answer, so that a job taken up keeps counting them.
    R"sql(
ALTER TABLE jobs ADD COLUMN blips INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN blips_since_ms INTEGER;
)sql",
    // 9: the user's list of corrections (wrong → right), made in each job as it completes.
    R"sql(
CREATE TABLE corrections (
    seq INTEGER PRIMARY KEY,
    wrong TEXT NOT NULL CHECK (wrong <> ''),
    right TEXT NOT NULL
);
)sql",
};

constexpr int newest_schema = static_cast<int>(std::size(migration_steps));

// A column the steps from `from` (up to `until`, 0 for every later one) give a table.
struct Promise {
    int from;
    int until;
    const char* table;
    const char* column;
};
constexpr Promise promises[] = {
    {1, 0, "jobs", "id"},
    {1, 0, "jobs", "path"},
    {1, 0, "jobs", "file_name"},
    {1, 0, "jobs", "bytes"},
    {1, 0, "jobs", "mtime_ns"},
    {1, 0, "jobs", "created_ms"},
    {1, 0, "jobs", "started_ms"},
    {1, 0, "jobs", "ended_ms"},
    {1, 0, "jobs", "stage"},
    {1, 0, "jobs", "task_id"},
    {1, 0, "jobs", "slices_sent"},
    {1, 0, "jobs", "slices_total"},
    {1, 0, "jobs", "merge_sent"},
    {1, 0, "jobs", "polls"},
    {1, 0, "jobs", "service"},
    {1, 0, "jobs", "outcome"},
    {1, 0, "jobs", "cause"},
    {1, 0, "jobs", "text"},
    {1, 0, "jobs", "duration_ms"},
    {1, 0, "jobs", "runner"},
    {1, 0, "library_state", "closed_cleanly"},
    {1, 0, "sentences", "job_id"},
    {1, 0, "sentences", "seq"},
    {1, 0, "sentences", "bg_ms"},
    {1, 0, "sentences", "ed_ms"},
    {1, 0, "sentences", "text"},
    {1, 0, "sentences", "speaker"},
    {1, 1, "job_search", "text"},
    {2, 0, "job_pairs", "pairs"},
    {2, 0, "sentences", "text_at"},
    {2, 0, "sentences", "text_bytes"},
    {4, 0, "sentences", "original_text"},
    {4, 0, "jobs", "original_text"},
    {4, 0, "speaker_names", "name"},
    {5, 0, "openers", "runner"},
    {6, 0, "jobs", "device"},
    {6, 0, "jobs", "inode"},
    {8, 0, "jobs", "blips"},
    {8, 0, "jobs", "blips_since_ms"},
    {9, 0, "corrections", "wrong"},
    {9, 0, "corrections", "right"},
};

} // namespace

int newest_schema_version() {
    return newest_schema;
}

void check_promises(Database& db, int version) {
    const auto damaged = [](const std::string& what) {
        throw SqliteError(SQLITE_CORRUPT, "checking the library's schema", what);
    };
    if (version < 0)
        damaged("a schema version below 0");
    Statement objects(
        db, "reading the schema",
        "SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    {
        const StatementUse use(objects);
        if (version == 0 && objects.step() && objects.integer(0) != 0)
            damaged("tables in a file of version 0");
    }
    Statement column(db, "reading the schema",
                     "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2");
    const int promised = std::min(version, newest_schema);
    for (const Promise& promise : promises) {
        if (promised < promise.from || (promise.until != 0 && promised > promise.until))
            continue;
        const StatementUse use(column);
        if (!column.bind(promise.table, promise.column).step() || column.integer(0) == 0)
            damaged(std::string("no ") + promise.table + "." + promise.column);
    }
}

int user_version(Database& db) {
    Statement version(db, "reading the schema version", "PRAGMA user_version");
    const StatementUse use(version);
    return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

void check_usable(Database& db) {
    Statement check(db, "checking the library", "PRAGMA quick_check");
    const StatementUse use(check);
    if (!check.step() || check.text(0) != "ok")
        throw SqliteError(SQLITE_CORRUPT, "checking the library", "quick_check failed");
}

void migrate(Database& db, int from, int to) {
    for (int version = from; version < to; ++version) {
        Transaction step(db);
        db.execute("migrating the library", migration_steps[version]);
        const std::string stamp = "PRAGMA user_version = " + std::to_string(version + 1);
        db.execute("migrating the library", stamp.c_str());
        step.commit();
    }
}
