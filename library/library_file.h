#pragma once

#include "sqlite_database.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

// The library's file: opening it, checking it can be used, setting a damaged
// one aside, and who has it open.

// Why the library's file is not used: nothing is read from it or written to it.
struct LibraryRefusal {
    enum class Reason {
        symlink,        // the name is a symbolic link
        not_regular,    // a folder, a device, a pipe...
        other_owner,    // made by another user
        open_to_others, // others than its owner may write it
        locked,         // another program holds it and does not let go
        unopenable      // it cannot be opened or made at all
    };
    Reason reason = Reason::other_owner;
    std::string file; // the name of the file at fault: the library or one of its journals
};

// Thrown where a library is refused; the programs say why in their own words.
class LibraryRefused : public std::runtime_error {
  public:
    explicit LibraryRefused(LibraryRefusal refusal);
    const LibraryRefusal& refusal() const { return refusal_; }

  private:
    LibraryRefusal refusal_;
};

// "symlink", "not_regular", "other_owner", "open_to_others", "locked", "unopenable".
const char* refusal_name(LibraryRefusal::Reason reason);
// The refusal in a sentence, as the command line says it.
std::string refusal_sentence(const LibraryRefusal& refusal);

// Throws LibraryRefused unless `file`, where it exists, and its journal files
// are regular files of this user that only this user may write. Creates a
// missing `file` (mode 0600, never through a symbolic link).
void check_own_file(const std::filesystem::path& file);

struct OpenedFile {
    std::unique_ptr<Database> db;
    std::optional<std::string> set_aside;
};

// A connection with the library's functions added.
std::unique_ptr<Database> open_database(const std::filesystem::path& file, Database::Access access);
// The library is the owner's only: its file exists with mode 0600 before SQLite
// opens it, and SQLite gives its journal files the same mode. Through a
// symbolic link nothing is created.
void create_private_file(const std::filesystem::path& file);
// Opens a usable library: up to date, or read only when a newer program wrote
// it; a damaged file is set aside and a new one started.
OpenedFile open_library(const std::filesystem::path& file, const std::string& runner);

void mark_closed_cleanly(Database& db, bool cleanly);
void sign_out(Database& db, const std::string& runner);

// A process by its id and its start time, so that a reused id is not taken for it.
std::string process_mark(pid_t pid);
// Whether the process a mark names still runs.
bool runner_alive(const std::optional<std::string>& runner);
