#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

// A failure of the database: SQLite's result code and what the statement was for.
class SqliteError : public std::runtime_error {
  public:
    SqliteError(int code, const std::string& purpose, const std::string& message);
    int code() const { return code_; }
    // The file is not a database, or its pages contradict each other.
    bool damaged() const;

  private:
    int code_;
};

// How long a call waits for another program's write to finish before it fails.
inline constexpr std::chrono::milliseconds database_busy_timeout{5000};

// One connection, opened with the settings every write relies on, closed once.
// Not locked: its owner serialises every use.
class Database {
  public:
    enum class Access { read_write, read_only };

    // Opens (and in read_write creates) the file; ":memory:" gives a private one.
    // Throws SqliteError when it cannot be opened or is no database.
    Database(const std::filesystem::path& file, Access access);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs SQL text without values, one statement after another.
    void execute(const char* purpose, const char* sql);
    long long last_insert_id() const;
    // Rows the last statement changed, not counting those its triggers did.
    int changes() const;
    bool read_only() const { return access_ == Access::read_only; }
    sqlite3* handle() const { return db_.get(); }

  private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Closer> db_;
    Access access_;
};

// One statement, prepared once and run many times: bind, step, reset.
class Statement {
  public:
    Statement(Database& db, const char* purpose, const char* sql);

    // Resets the statement and binds these values to ?1, ?2, ... in order.
    template <typename... Values> Statement& bind(const Values&... values) {
        reset();
        int index = 0;
        (bind_value(++index, values), ...);
        return *this;
    }
    // Moves to the next row; false once there is none.
    bool step();
    // Steps to the end: for statements that give no rows.
    void run();
    // Ends the statement's use, so that no read stays open.
    void reset();

    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    // Valid until the statement steps again or is reset.
    std::string_view text_view(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    std::optional<std::string> optional_text(int column) const;

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };

    void bind_value(int index, std::int64_t value);
    void bind_value(int index, int value) { bind_value(index, std::int64_t{value}); }
    void bind_value(int index, long long value) { bind_value(index, std::int64_t{value}); }
    void bind_value(int index, bool value) { bind_value(index, std::int64_t{value ? 1 : 0}); }
    void bind_value(int index, double value);
    void bind_value(int index, std::string_view value);
    void bind_value(int index, const std::string& value) {
        bind_value(index, std::string_view(value));
    }
    void bind_value(int index, const char* value) { bind_value(index, std::string_view(value)); }
    // A text that stays where it is until the statement has run, bound there
    // rather than copied: a whole transcript is then not held again, by the
    // binding nor by the index that reads it. Null binds NULL.
    void bind_value(int index, const std::string* kept);
    void bind_value(int index, std::nullptr_t);
    template <typename T> void bind_value(int index, const std::optional<T>& value) {
        if (value)
            bind_value(index, *value);
        else
            bind_value(index, nullptr);
    }
    void check(int code) const;

    Database& db_;
    const char* purpose_;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// Resets a statement when the scope ends, whichever way it ends.
class StatementUse {
  public:
    explicit StatementUse(Statement& statement) : statement_(statement) {}
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    ~StatementUse() { statement_.reset(); }

  private:
    Statement& statement_;
};

// A write transaction, taken at once so that two programs never both wait to
// upgrade; rolled back unless committed.
class Transaction {
  public:
    explicit Transaction(Database& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();

  private:
    Database& db_;
    bool open_ = true;
};
