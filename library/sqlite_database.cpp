/*
 * Wraps SQLite's C interface in owning types: Database opens and hardens one connection, Statement
 * prepares SQL once and is then bound, stepped and read, StatementUse resets a statement when its
 * scope ends, and Transaction takes the write lock at once and rolls back unless commit ran. Every
 * failing result code becomes a SqliteError that carries the purpose text and SQLite's message.
 * Statement and Transaction hold a reference to their Database, so the Database must outlive them.
 */
#include "sqlite_database.h"

#include <limits>
#include <sqlite3.h>
#include <utility>

namespace {

// For example, purpose "committing", code SQLITE_BUSY and no detail give "committing: database is
// locked".
std::string failure_text(const std::string& purpose, int code, const char* detail) {
    return purpose + ": " + sqlite3_errstr(code) + (detail ? std::string(" (") + detail + ")" : "");
}

// Each connection gets these before its first statement; synchronous=FULL
// makes each journal commit reach the disk before the next service call.
constexpr const char* connection_settings = "PRAGMA foreign_keys=ON;"
                                            "PRAGMA secure_delete=ON;"
                                            "PRAGMA synchronous=FULL;";

} // namespace

SqliteError::SqliteError(int code, const std::string& purpose, const std::string& message)
    : std::runtime_error(failure_text(purpose, code, message.empty() ? nullptr : message.c_str())),
      code_(code) {}

bool SqliteError::damaged() const {
    // The connection reports extended codes, which keep the primary code in the low byte, so
    // subcodes such as SQLITE_CORRUPT_INDEX also count as damage.
    const int primary = code_ & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

void Database::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

Database::Database(const std::filesystem::path& file, Access access) : access_(access) {
    const int flags = access == Access::read_only ? SQLITE_OPEN_READONLY
                                                  : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    // The file is data from the disk, not code: its name is no symbolic link,
    // and nothing in it may reach past its own tables.
    const int opened = sqlite3_open_v2(file.c_str(), &raw,
                                       flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite can return a handle even when opening fails, so it is owned before the result is
    // checked: the Closer then closes it, and it still supplies the error message.
    db_.reset(raw);
    if (opened != SQLITE_OK)
        throw SqliteError(opened, "opening the library", raw ? sqlite3_errmsg(raw) : "");
    // Without extended codes, damaged() would see only primary codes.
    sqlite3_extended_result_codes(raw, 1);
    for (const auto& [option, value] :
         {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
          std::pair{SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0}}) {
        // A failure here throws after db_ already owns the handle, so the connection is still
        // closed as the constructor unwinds.
        const int code = sqlite3_db_config(raw, option, value, nullptr);
        if (code != SQLITE_OK)
            throw SqliteError(code, "hardening the connection", "");
    }
    // A locked file is retried for up to 5000 ms before a call fails with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, static_cast<int>(database_busy_timeout.count()));
    execute("setting up the connection", connection_settings);
}

Database::~Database() = default;

void Database::execute(const char* purpose, const char* sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
    // The message is copied before it is freed; on success it stays null and the detail is empty.
    const std::string detail = message ? message : "";
    sqlite3_free(message);
    if (code != SQLITE_OK)
        throw SqliteError(code, purpose, detail);
}

long long Database::last_insert_id() const {
    return sqlite3_last_insert_rowid(db_.get());
}

int Database::changes() const {
    return sqlite3_changes(db_.get());
}

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

Statement::Statement(Database& db, const char* purpose, const char* sql)
    : db_(db), purpose_(purpose) {
    sqlite3_stmt* raw = nullptr;
    const int code =
        sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    // The statement is owned before the code is checked, so it is finalized even when prepare
    // fails.
    statement_.reset(raw);
    check(code);
}

void Statement::check(int code) const {
    // ROW and DONE are normal results of a step, so the same check serves prepare, bind and step.
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE)
        throw SqliteError(code, purpose_, sqlite3_errmsg(db_.handle()));
}

bool Statement::step() {
    const int code = sqlite3_step(statement_.get());
    check(code);
    return code == SQLITE_ROW;
}

void Statement::run() {
    // The statement is reset even when a step throws.
    const StatementUse use(*this);
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(statement_.get());
    // Bindings are cleared too, so a value from the previous run never carries into the next one.
    sqlite3_clear_bindings(statement_.get());
}

void Statement::bind_value(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_.get(), index, value));
}

void Statement::bind_value(int index, double value) {
    check(sqlite3_bind_double(statement_.get(), index, value));
}

void Statement::bind_value(int index, std::string_view value) {
    check(sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
}

void Statement::bind_value(int index, const std::string* kept) {
    if (kept == nullptr) {
        bind_value(index, nullptr);
        return;
    }
    // Bound up to its terminator it is known to have one, so nothing copies
    // it to add one; a text holding a NUL of its own is copied whole instead.
    if (kept->find('\0') != std::string::npos ||
        kept->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        bind_value(index, std::string_view(*kept));
        return;
    }
    // With SQLITE_STATIC, the string must stay unchanged and alive until the statement is reset.
    check(sqlite3_bind_text(statement_.get(), index, kept->c_str(), -1, SQLITE_STATIC));
}

void Statement::bind_value(int index, std::nullptr_t) {
    check(sqlite3_bind_null(statement_.get(), index));
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

std::string Statement::text(int column) const {
    return std::string(text_view(column));
}

std::string_view Statement::text_view(int column) const {
    const auto* bytes = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return bytes ? std::string_view(reinterpret_cast<const char*>(bytes),
                                    static_cast<std::size_t>(size))
                 : std::string_view();
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
    return is_null(column) ? std::nullopt : std::optional<std::int64_t>(integer(column));
}

std::optional<std::string> Statement::optional_text(int column) const {
    return is_null(column) ? std::nullopt : std::optional<std::string>(text(column));
}

Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock now, waiting for the busy timeout if another connection holds
    // it.
    db_.execute("beginning a transaction", "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_)
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.execute("committing", "COMMIT");
    // open_ is cleared only after COMMIT succeeds, so after a failed commit the destructor still
    // rolls back.
    open_ = false;
}
