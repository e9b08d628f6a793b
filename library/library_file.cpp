/*
 * Opens the job library's SQLite file so that only this user's own regular file is used, and
 * decides how much checking it needs. open_library calls open_usable, which checks the file and
 * any -wal and -shm beside it through check_own_file, reads the schema version, and runs
 * check_usable unless the last close was in order. It then switches to WAL, migrates, marks the
 * file as not closed cleanly and signs this runner in. A file SQLite calls damaged is renamed
 * aside with a local time stamp and a new one opened. Runners are marked "pid:start time" read
 * from /proc, so a reused pid does not pass for the old program.
 */
#include "library_file.h"

#include "library_schema.h"
#include "search_index.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Local time to the second as YYYYMMDD-HHMMSS, fifteen characters, well within the buffer.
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
    // The journal files move first, each keeping its suffix on the new name, so a -wal is not left
    // behind to meet a new file at the old name. Their errors are ignored because either may be
    // absent; the main rename throws.
    std::string target = file.string() + ".damaged-" + local_stamp();
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::rename(file.string() + suffix, target + suffix, ignored);
    }
    std::filesystem::rename(file, target);
    return target;
}

// True only when row 1 exists and its flag is exactly 1; a missing row counts as not closed in
// order.
bool closed_cleanly(Database& db) {
    Statement state(db, "reading how the library was closed",
                    "SELECT closed_cleanly FROM library_state WHERE id = 1");
    const StatementUse use(state);
    return state.step() && state.integer(0) == 1;
}

// Programs that had the file open and are gone without signing out.
std::vector<std::string> openers_gone(Database& db) {
    // A mark that is not "pid:start" counts as gone, as runner_alive rejects it.
    Statement openers(db, "reading who has the library open", "SELECT runner FROM openers");
    const StatementUse use(openers);
    std::vector<std::string> gone;
    while (openers.step())
        if (!runner_alive(openers.text(0)))
            gone.push_back(openers.text(0));
    return gone;
}

// The gone runners are removed and this one added in one transaction. INSERT OR REPLACE makes a
// second sign-in by the same runner harmless.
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
    // Runs before SQLite touches the path, so a missing library is created here with mode 0600.
    check_own_file(file);
    auto db = open_database(file, Database::Access::read_write);
    const int version = user_version(*db);
    check_promises(*db, version);
    const bool known = version >= 1 && version <= newest_schema_version();
    const bool keeps_openers = known && version >= openers_kept_from;
    std::vector<std::string> gone;
    if (keeps_openers)
        gone = openers_gone(*db);
    // At a known version from openers_kept_from on, order means every recorded opener is still
    // alive. Below it, it rests on the closed_cleanly flag. A version of 0 or a newer one is never
    // in order, so it is always checked.
    const bool in_order = keeps_openers ? gone.empty() : known && closed_cleanly(*db);
    if (!in_order)
        check_usable(*db);
    // A newer schema is reopened read only after the check, with no WAL switch, migration or
    // sign-in, so this program writes nothing to it.
    if (version > newest_schema_version())
        return open_database(file, Database::Access::read_only);
    db->execute("journaling ahead", "PRAGMA journal_mode=WAL");
    migrate(*db, version, newest_schema_version());
    // Cleared before sign-in, so a crash from here on leaves the flag at 0 and an older-schema
    // file falls back to a check.
    mark_closed_cleanly(*db, false);
    sign_in(*db, gone, runner);
    return db;
}

// The file at `path` is this user's own, as check_own_file asks; false when it is not there.
bool check_one(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    struct stat info {};
    // lstat, not stat, so a link is judged as a link rather than by its target.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return false;
        // Any failure other than absence throws a system_error, not a LibraryRefused.
        throw std::system_error(errno, std::generic_category(), "reading " + path.string());
    }
    if (S_ISLNK(info.st_mode))
        throw LibraryRefused({LibraryRefusal::Reason::symlink, name});
    if (!S_ISREG(info.st_mode))
        throw LibraryRefused({LibraryRefusal::Reason::not_regular, name});
    if (info.st_uid != ::geteuid())
        throw LibraryRefused({LibraryRefusal::Reason::other_owner, name});
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw LibraryRefused({LibraryRefusal::Reason::open_to_others, name});
    return true;
}

} // namespace

LibraryRefused::LibraryRefused(LibraryRefusal refusal)
    : std::runtime_error(refusal_sentence(refusal)), refusal_(std::move(refusal)) {}

// The final "" covers a value outside the listed reasons, as the fallback in refusal_sentence
// does.
const char* refusal_name(LibraryRefusal::Reason reason) {
    switch (reason) {
    case LibraryRefusal::Reason::symlink:
        return "symlink";
    case LibraryRefusal::Reason::not_regular:
        return "not_regular";
    case LibraryRefusal::Reason::other_owner:
        return "other_owner";
    case LibraryRefusal::Reason::open_to_others:
        return "open_to_others";
    case LibraryRefusal::Reason::locked:
        return "locked";
    case LibraryRefusal::Reason::unopenable:
        return "unopenable";
    }
    return "";
}

std::string refusal_sentence(const LibraryRefusal& refusal) {
    const std::string& file = refusal.file;
    const char* const not_kept = ", so it is not used; the jobs of this run are not kept";
    switch (refusal.reason) {
    case LibraryRefusal::Reason::symlink:
        return file + " is a symbolic link" + not_kept;
    case LibraryRefusal::Reason::not_regular:
        return file + " is not a regular file" + not_kept;
    case LibraryRefusal::Reason::other_owner:
        return file + " belongs to another user" + not_kept;
    case LibraryRefusal::Reason::open_to_others:
        return file + " may be written by other users" + not_kept;
    case LibraryRefusal::Reason::locked:
        return file + " is held by another program" + not_kept;
    case LibraryRefusal::Reason::unopenable:
        return file + " cannot be opened" + not_kept;
    }
    return file + not_kept;
}

void check_own_file(const std::filesystem::path& file) {
    // A check and a creation that cannot both be raced: O_EXCL with O_NOFOLLOW
    // creates nothing where any name, a dangling link too, already stands.
    if (!check_one(file)) {
        // The second check_one holds the new file to the same owner and mode tests. Its result is
        // not needed, since the name now stands either way.
        create_private_file(file);
        check_one(file);
    }
    // A missing -wal or -shm passes; only one that exists is checked.
    for (const char* suffix : {"-wal", "-shm"})
        check_one(file.string() + suffix);
}

std::unique_ptr<Database> open_database(const std::filesystem::path& file,
                                        Database::Access access) {
    auto db = std::make_unique<Database>(file, access);
    // Every connection gets the library's SQL functions, read-only ones too.
    add_library_functions(db->handle());
    return db;
}

void create_private_file(const std::filesystem::path& file) {
    // EEXIST is tolerated because a name that appeared after check_one is judged by the check that
    // follows.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "creating " + file.string());
}

// Only a SqliteError reporting damage leads to setting the file aside. Refusals, system errors and
// other SQLite errors pass through, and a failure of the second open throws.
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

void mark_closed_cleanly(Database& db, bool cleanly) {
    Statement mark(db, "marking how the library is closed",
                   "UPDATE library_state SET closed_cleanly = ?1 WHERE id = 1");
    mark.bind(cleanly).run();
}

void sign_out(Database& db, const std::string& runner) {
    Statement sign_out(db, "signing out", "DELETE FROM openers WHERE runner = ?1");
    sign_out.bind(runner).run();
}

std::string process_mark(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return {};
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last ')'
    // and skips the space after it.
    std::istringstream fields(line.substr(name_end + 2));
    std::string field;
    // A process killed but not yet reaped keeps its entry, yet will never write again.
    if (!(fields >> field) || field == "Z" || field == "X")
        return {};
    // The start time is the 22nd field; the state, the 3rd, comes first here.
    constexpr int start_time_after_state = 19;
    // Nineteen more fields after the state reach the 22nd, the start time.
    for (int i = 0; i < start_time_after_state && fields >> field; ++i) {
    }
    return std::to_string(pid) + ":" + field;
}

// Example: "1234:98765" is alive only when /proc/1234/stat still gives start time 98765. If pid
// 1234 now belongs to a later process, the start time differs and the runner counts as gone. No
// mark, no colon, or a pid that is not a number within pid_t's range counts as dead.
bool runner_alive(const std::optional<std::string>& runner) {
    if (!runner)
        return false;
    const std::size_t colon = runner->find(':');
    if (colon == std::string::npos)
        return false;
    // A mark is read from the file: anything but a number is nobody.
    long long pid = 0;
    const char* const first = runner->data();
    const auto [end, error] = std::from_chars(first, first + colon, pid);
    if (error != std::errc() || end != first + colon || pid <= 0 ||
        pid > std::numeric_limits<pid_t>::max())
        return false;
    return process_mark(static_cast<pid_t>(pid)) == *runner;
}
