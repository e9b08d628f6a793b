#include "library_file.h"

#include "library_schema.h"
#include "search_index.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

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

bool closed_cleanly(Database& db) {
    Statement state(db, "reading how the library was closed",
                    "SELECT closed_cleanly FROM library_state WHERE id = 1");
    const StatementUse use(state);
    return state.step() && state.integer(0) == 1;
}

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
    const bool known = version >= 1 && version <= newest_schema_version();
    const bool keeps_openers = known && version >= openers_kept_from;
    std::vector<std::string> gone;
    if (keeps_openers)
        gone = openers_gone(*db);
    const bool in_order = keeps_openers ? gone.empty() : known && closed_cleanly(*db);
    if (!in_order)
        check_usable(*db);
    if (version > newest_schema_version())
        return open_database(file, Database::Access::read_only);
    db->execute("journaling ahead", "PRAGMA journal_mode=WAL");
    migrate(*db, version, newest_schema_version());
    mark_closed_cleanly(*db, false);
    sign_in(*db, gone, runner);
    return db;
}

} // namespace

std::unique_ptr<Database> open_database(const std::filesystem::path& file,
                                        Database::Access access) {
    auto db = std::make_unique<Database>(file, access);
    add_library_functions(db->handle());
    return db;
}

void create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "creating " + file.string());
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
