#include "job_library.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>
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
};
// The first version whose file keeps its openers.
constexpr int openers_kept_from = 5;

constexpr int newest_schema = static_cast<int>(std::size(migration_steps));

// A query shorter than a pair of characters finds nothing in the index: it scans.
constexpr std::size_t shortest_indexed_query = 2;
constexpr std::size_t excerpt_characters = 120;
constexpr std::size_t excerpt_context = 40;

#define JOB_COLUMNS_WITH(text)                                                                     \
    "id, path, bytes, mtime_ns, created_ms, started_ms, ended_ms, stage, task_id, slices_sent, "   \
    "slices_total, merge_sent, polls, service, outcome, cause, " text ", duration_ms, "            \
    "original_text IS NOT NULL"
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

// The jobs the history lists: every job but those still waiting in a queue.
#define LISTED "(outcome IS NOT NULL OR stage <> 'queued')"
#define LISTED_COUNT                                                                               \
    "SELECT (SELECT count(*) FROM jobs) - (SELECT count(*) FROM jobs WHERE outcome IS NULL AND "   \
    "stage = 'queued')"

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

// ---- Search by pairs of characters ----

bool continues_character(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Moves on over `count` characters from `at`, or to the end.
std::size_t on_characters(std::string_view text, std::size_t at, std::size_t count) {
    while (at < text.size() && count > 0) {
        ++at;
        while (at < text.size() && continues_character(text[at]))
            ++at;
        --count;
    }
    return at;
}

// A pair of characters, Latin letters lowered as LIKE lowers them, in hex
// digits: the ascii tokenizer keeps such a token whole, whatever the pair holds.
std::string pair_token(std::string_view pair) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(pair.size() * 2);
    for (const char byte : pair) {
        const auto c =
            static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
        token += digits[c >> 4];
        token += digits[c & 0xF];
    }
    return token;
}

void sort_unique(std::vector<std::string>& tokens) {
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
}

// The distinct pairs of neighbouring characters in texts, kept as they are
// read: a long transcript has millions of pairs but far fewer distinct ones.
class DistinctPairs {
  public:
    void add_all(std::string_view text) {
        std::size_t first = 0;
        std::size_t second = on_characters(text, 0, 1);
        while (second < text.size()) {
            const std::size_t end = on_characters(text, second, 1);
            add(text.substr(first, end - first));
            first = second;
            second = end;
        }
    }

    // Sorted, each once.
    std::vector<std::string> tokens() const {
        std::vector<std::string> tokens;
        tokens.reserve(packed_.size() + long_.size());
        for (const std::uint64_t key : packed_) {
            std::array<char, most_packed_bytes> bytes{};
            const auto size = static_cast<std::size_t>(key >> length_shift);
            std::uint64_t rest = key;
            for (std::size_t i = size; i-- > 0; rest >>= 8)
                bytes[i] = static_cast<char>(rest & 0xFF);
            tokens.push_back(pair_token(std::string_view(bytes.data(), size)));
        }
        for (const std::string& pair : long_)
            tokens.push_back(pair_token(pair));
        sort_unique(tokens);
        return tokens;
    }

  private:
    // A pair of up to seven bytes is kept as a number, its length in the top byte.
    static constexpr std::size_t most_packed_bytes = 7;
    static constexpr int length_shift = 56;

    void add(std::string_view pair) {
        if (pair.size() > most_packed_bytes) {
            if (long_.find(pair) == long_.end())
                long_.emplace(pair);
            return;
        }
        std::uint64_t key = 0;
        for (const char byte : pair)
            key = key << 8 | static_cast<unsigned char>(byte);
        packed_.insert(key | static_cast<std::uint64_t>(pair.size()) << length_shift);
    }

    std::unordered_set<std::uint64_t> packed_;
    std::set<std::string, std::less<>> long_;
};

std::string_view value_text(sqlite3_value* value) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)))
                 : std::string_view();
}

// search_pairs(file_name, text): the distinct pairs of both, as the index's tokens.
void search_pairs(sqlite3_context* context, int count, sqlite3_value** values) {
    try {
        DistinctPairs pairs;
        for (int i = 0; i < count; ++i)
            pairs.add_all(value_text(values[i]));
        const std::vector<std::string> tokens = pairs.tokens();
        std::size_t size = 0;
        for (const std::string& token : tokens)
            size += token.size() + 1;
        // Written straight into the buffer SQLite keeps, so the tokens are not copied again.
        auto* joined = static_cast<char*>(sqlite3_malloc64(std::max<std::size_t>(size, 1)));
        if (!joined)
            throw std::bad_alloc();
        char* at = joined;
        for (const std::string& token : tokens) {
            at = std::copy(token.begin(), token.end(), at);
            *at++ = ' ';
        }
        sqlite3_result_text64(context, joined, size, sqlite3_free, SQLITE_UTF8);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

// What the index is asked for a query: each of its pairs.
std::string pairs_query(const std::string& query) {
    DistinctPairs pairs;
    pairs.add_all(query);
    std::string match;
    for (const std::string& token : pairs.tokens())
        match.append(match.empty() ? "\"" : " \"").append(token).append("\"");
    return match;
}

std::unique_ptr<Database> open_database(const std::filesystem::path& file,
                                        Database::Access access) {
    auto db = std::make_unique<Database>(file, access);
    add_library_functions(db->handle());
    return db;
}

void migrate(Database& db, int from, int to = newest_schema) {
    for (int version = from; version < to; ++version) {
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

bool runner_alive(const std::optional<std::string>& runner);

// Programs that had the file open and are gone without signing out.
std::vector<std::string> openers_gone(Database& db) {
    Statement openers(db, "reading who has the library open", "SELECT runner FROM openers");
    const StatementUse use(openers);
    std::vector<std::string> gone;
    while (openers.step())
        if (!runner_alive(openers.text(0)))
            gone.push_back(openers.text(0));
    return gone;
}

void sign_in(Database& db, const std::vector<std::string>& gone, const std::string& runner) {
    Transaction signing(db);
    Statement forget(db, "forgetting who is gone", "DELETE FROM openers WHERE runner = ?1");
    for (const std::string& opener : gone)
        forget.bind(opener).run();
    Statement add(db, "signing in", "INSERT OR REPLACE INTO openers (runner) VALUES (?1)");
    add.bind(runner).run();
    signing.commit();
}

// Opens a usable library: up to date, or read only when a newer program wrote it.
// The whole file is checked unless every program that had it open closed it
// in order, so that a large library opens as fast as an empty one after an
// ordinary close.
std::unique_ptr<Database> open_usable(const std::filesystem::path& file,
                                      const std::string& runner) {
    create_private_file(file);
    auto db = open_database(file, Database::Access::read_write);
    const int version = user_version(*db);
    const bool known = version >= 1 && version <= newest_schema;
    const bool keeps_openers = known && version >= openers_kept_from;
    std::vector<std::string> gone;
    if (keeps_openers)
        gone = openers_gone(*db);
    const bool in_order = keeps_openers ? gone.empty() : known && closed_cleanly(*db);
    if (!in_order)
        check_usable(*db);
    if (version > newest_schema)
        return open_database(file, Database::Access::read_only);
    db->execute("journaling ahead", "PRAGMA journal_mode=WAL");
    migrate(*db, version);
    mark_closed_cleanly(*db, false);
    sign_in(*db, gone, runner);
    return db;
}

OpenedFile open_library(const std::filesystem::path& file, const std::string& runner) {
    try {
        return {open_usable(file, runner), std::nullopt};
    } catch (const SqliteError& error) {
        if (!error.damaged())
            throw;
    }
    std::string aside = set_aside(file);
    return {open_usable(file, runner), std::move(aside)};
}

// ---- Values ----

TransferStage stage_named(const std::string& name) {
    for (const TransferStage stage :
         {TransferStage::queued, TransferStage::preparing, TransferStage::uploading,
          TransferStage::merging, TransferStage::processing, TransferStage::fetching,
          TransferStage::ended})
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

// An excerpt that would start inside a Latin word starts at the next word, or
// at the match itself.
std::size_t word_start(const std::string& text, std::size_t from, std::size_t match) {
    const auto in_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (from == 0 || !in_word(text[from - 1]) || !in_word(text[from]))
        return from;
    std::size_t at = from;
    while (at < match && in_word(text[at]))
        ++at;
    while (at < match && text[at] == ' ')
        ++at;
    return at;
}

// A corrected sentence keeps the blanks its own words began and ended with,
// which joined it to its neighbours.
std::string with_blanks_of(const std::string& own, const std::string& corrected) {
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
        if (from > 0 || corrected.empty())
            kept.append(own, from, std::string::npos);
    }
    return kept;
}

std::string excerpt_of(const std::string& text, const std::string& query) {
    const std::size_t match =
        query.empty() ? std::string::npos : ascii_lower(text).find(ascii_lower(query));
    if (match == std::string::npos)
        return text.substr(0, on_characters(text, 0, excerpt_characters));
    const std::size_t from = word_start(text, back_characters(text, match, excerpt_context), match);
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

bool indexed(const std::string& query) {
    return characters_in(query) >= shortest_indexed_query;
}

// Where a sentence lies in its job's text, looked for from where the one before
// ended: nothing when it is not there, and it keeps its own copy.
std::optional<std::size_t> place(const std::string& text, std::string_view sentence,
                                 std::size_t& cursor) {
    std::size_t at = cursor;
    if (text.compare(at, sentence.size(), sentence) != 0)
        at = text.find(sentence, cursor);
    if (at == std::string::npos)
        return std::nullopt;
    cursor = at + sentence.size();
    return at;
}

// A stored place in the text, kept within it whatever the row says.
std::string_view slice(std::string_view text, std::int64_t at, std::int64_t bytes) {
    const auto from = static_cast<std::size_t>(
        std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(text.size())));
    return text.substr(from, static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)));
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

void add_library_functions(sqlite3* db) {
    const int code = sqlite3_create_function_v2(
        db, "search_pairs", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
        search_pairs, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        throw SqliteError(code, "adding the library's functions", "");
}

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
        OpenedFile opened = open_library(file, runner_);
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
    auto db = open_database(":memory:", Database::Access::read_write);
    migrate(*db, 0);
    return std::unique_ptr<JobLibrary>(new JobLibrary({}, std::move(db)));
}

JobLibrary::~JobLibrary() {
    if (!writable() || file_.empty())
        return;
    try {
        statements_.clear();
        Statement sign_out(*db_, "signing out", "DELETE FROM openers WHERE runner = ?1");
        sign_out.bind(runner_).run();
        mark_closed_cleanly(*db_, true);
    } catch (const std::exception&) {
        // Checked in full at the next opening, as after a crash.
    }
}

int JobLibrary::schema_version() {
    return newest_schema;
}

void JobLibrary::create_at_version(const std::filesystem::path& file, int version) {
    create_private_file(file);
    const std::unique_ptr<Database> db = open_database(file, Database::Access::read_write);
    migrate(*db, user_version(*db), std::min(version, newest_schema));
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
    Statement& insert = prepared(
        "queuing a job",
        "INSERT INTO jobs (path, file_name, bytes, mtime_ns, created_ms, started_ms, stage, "
        "runner) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'queued', ?6)");
    for (const FileToQueue& queued : files) {
        const std::optional<FileSnapshot>& file = queued.file;
        insert
            .bind(queued.path, file_name_of(queued.path), file ? file->bytes : 0,
                  file ? file->mtime_ns : std::nullopt, created_ms, runner_)
            .run();
        ids.push_back(db_->last_insert_id());
    }
    queuing.commit();
    return ids;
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
    // The old sentences go before the text they may lie in changes.
    prepared("dropping old sentences", "DELETE FROM sentences WHERE job_id = ?1").bind(id).run();
    prepared("journaling a job's end",
             "UPDATE jobs SET stage = 'ended', outcome = ?2, cause = ?3, text = ?4, "
             "original_text = NULL, duration_ms = ?5, ended_ms = ?6, runner = NULL WHERE id = ?1")
        .bind(id, outcome_text(outcome), cause_text(cause), text,
              sentences.empty() ? std::nullopt
                                : std::optional<std::int64_t>(sentences.back().ed_ms),
              ended_ms)
        .run();
    Statement& sentence = prepared(
        "keeping a sentence", "INSERT INTO sentences (job_id, seq, bg_ms, ed_ms, text_at, "
                              "text_bytes, text, speaker) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    long long seq = 0;
    std::size_t cursor = 0;
    for (const SentenceView& kept : sentences) {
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
            if (!runner_alive(unfinished.optional_text(19)))
                claimed.push_back(read_job(unfinished));
    }
    Statement& claim = prepared("claiming a job", "UPDATE jobs SET runner = ?2 WHERE id = ?1");
    for (const StoredJob& job : claimed)
        claim.bind(job.id, runner_).run();
    claiming.commit();
    return claimed;
}

std::optional<StoredJob> JobLibrary::latest_for_file(const std::string& path,
                                                     const FileSnapshot& file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& select =
        prepared("finding a file's job",
                 "SELECT " JOB_COLUMNS " FROM jobs WHERE path = ?1 AND bytes = ?2 AND mtime_ns IS "
                 "?3 ORDER BY id DESC LIMIT 1");
    const StatementUse use(select);
    if (!select.bind(path, file.bytes, file.mtime_ns).step())
        return std::nullopt;
    return read_job(select);
}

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
        if (!select.bind(id).step())
            return claim;
        claim.job = read_job(select);
        const std::optional<std::string> runner = select.optional_text(19);
        const bool running = claim.job.outcome == StoredOutcome::running;
        claim.kind = running && runner != runner_ && runner_alive(runner)
                         ? Claim::Kind::held_elsewhere
                         : Claim::Kind::claimed;
    }
    if (claim.kind == Claim::Kind::claimed) {
        prepared("claiming a job", "UPDATE jobs SET runner = ?2 WHERE id = ?1")
            .bind(id, runner_)
            .run();
        claiming.commit();
    }
    return claim;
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
    job.edited = row.integer(18) != 0;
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

std::vector<Sentence> JobLibrary::read_sentences(long long id) {
    std::vector<Sentence> kept;
    if (const std::optional<HeldResult> held = read_result(id))
        for (const SentenceView& sentence : held->sentences())
            kept.push_back({sentence.bg_ms, sentence.ed_ms, std::string(sentence.text),
                            std::string(sentence.speaker)});
    return kept;
}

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
    const auto add_rows = [&select](std::string_view held, const HeldResult::SentenceSink& add) {
        while (select.step()) {
            const std::string_view text = select.is_null(5)
                                              ? slice(held, select.integer(3), select.integer(4))
                                              : select.text_view(5);
            add({select.integer(1), select.integer(2), text, select.text_view(6)});
        }
    };
    return HeldResult::gathered(select.text(5), add_rows);
}

long long JobLibrary::count(const std::string& query) {
    Statement& counting =
        query.empty() ? prepared("counting jobs", LISTED_COUNT)
        : indexed(query)
            ? prepared("counting found jobs", "SELECT count(*) FROM " FOUND_JOBS " AND " LISTED)
            : prepared("counting jobs by a scan",
                       "SELECT count(*) FROM jobs WHERE (text LIKE ?1 ESCAPE '\\' "
                       "OR file_name LIKE ?1 ESCAPE '\\') AND " LISTED);
    const StatementUse use(counting);
    if (query.empty())
        counting.bind();
    else if (indexed(query))
        counting.bind(like_pattern(query), pairs_query(query));
    else
        counting.bind(like_pattern(query));
    return counting.step() ? counting.integer(0) : 0;
}

LibraryPage JobLibrary::list(const std::string& query, long long offset, long long limit) {
    const std::lock_guard<std::mutex> lock(mutex_);
    LibraryPage page;
    page.total = count(query);
    Statement& select =
        query.empty() ? prepared("listing jobs", "SELECT " JOB_COLUMNS " FROM jobs WHERE " LISTED
                                                 " ORDER BY id DESC LIMIT ?3 OFFSET ?4")
        : indexed(query)
            ? prepared("finding jobs", "SELECT " JOB_COLUMNS " FROM " FOUND_JOBS " AND " LISTED
                                       " ORDER BY id DESC LIMIT ?3 OFFSET ?4")
            : prepared("finding jobs by a scan",
                       "SELECT " JOB_COLUMNS " FROM jobs WHERE (text LIKE ?1 ESCAPE '\\' OR "
                       "file_name LIKE ?1 ESCAPE '\\') AND " LISTED
                       " ORDER BY id DESC LIMIT ?3 OFFSET ?4");
    const StatementUse use(select);
    select.bind(like_pattern(query), query.empty() ? std::string() : pairs_query(query), limit,
                offset);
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
        prepared("compacting the index", "INSERT INTO job_pairs (job_pairs) VALUES ('optimize')")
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
    return info;
}

long long JobLibrary::data_version() {
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement& version = prepared("reading the data version", "PRAGMA data_version");
    const StatementUse use(version);
    return version.bind().step() ? version.integer(0) : 0;
}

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

bool JobLibrary::ended(long long id) {
    Statement& select = prepared("reading whether a job ended",
                                 "SELECT outcome IS NOT NULL FROM jobs WHERE id = ?1");
    const StatementUse use(select);
    return select.bind(id).step() && select.integer(0) != 0;
}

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
        const std::string& own =
            i < originals.size() && originals[i] ? *originals[i] : sentences[i].text;
        const std::size_t at = own.empty() ? std::string::npos : service_text.find(own, after);
        // What stood between the service's sentences, a blank between Latin ones, stays.
        if (at != std::string::npos) {
            joined.append(service_text, after, at - after);
            after = at + own.size();
        }
        joined += with_blanks_of(own, sentences[i].text);
    }
    if (after > 0)
        joined.append(service_text, after, std::string::npos);
    return joined;
}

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
        prepared("bringing back a job's text",
                 "UPDATE jobs SET text = original_text, original_text = NULL "
                 "WHERE id = ?1 AND original_text IS NOT NULL")
            .bind(id)
            .run();
        return;
    }
    const std::string joined = joined_keeping_gaps(id);
    prepared("following a job's sentences",
             "UPDATE jobs SET original_text = coalesce(original_text, text), text = ?2 "
             "WHERE id = ?1")
        .bind(id, joined)
        .run();
}

bool JobLibrary::edit_sentence(long long id, long long index, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!writable() || index < 0)
        return false;
    Transaction editing(*db_);
    if (!ended(id))
        return false;
    // The first edit keeps the service's text; an edit back to it drops the copy.
    // An edited sentence holds its own text rather than a place in the job's.
    prepared("editing a sentence",
             "UPDATE sentences SET original_text = CASE WHEN ?3 = coalesce(original_text, " OWN_TEXT
             ") THEN NULL ELSE coalesce(original_text, " OWN_TEXT ") END, text = ?3, "
             "text_at = NULL, text_bytes = NULL WHERE job_id = ?1 AND seq = ?2")
        .bind(id, index + 1, text)
        .run();
    if (db_->changes() == 0)
        return false;
    follow_sentences(id);
    editing.commit();
    return true;
}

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
