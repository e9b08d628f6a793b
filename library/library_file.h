#pragma once

#include "sqlite_database.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

// The library's file: opening it, checking it can be used, setting a damaged
// one aside, and who has it open.

struct OpenedFile {
    std::unique_ptr<Database> db;
    std::optional<std::string> set_aside;
};

// A connection with the library's functions added.
std::unique_ptr<Database> open_database(const std::filesystem::path& file, Database::Access access);
// The library is the owner's only: its file exists with mode 0600 before SQLite
// opens it, and SQLite gives its journal files the same mode.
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
