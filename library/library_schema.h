#pragma once

#include "sqlite_database.h"

// The library's schema: numbered steps, each bringing the file from the
// version before it to its own.

// The first version whose file keeps its openers.
inline constexpr int openers_kept_from = 5;

// The schema version this program writes.
int newest_schema_version();

int user_version(Database& db);
// Throws SqliteError (damaged) when the file is no usable database.
void check_usable(Database& db);
// Runs the steps after `from` up to `to`, each in its own commit.
void migrate(Database& db, int from, int to);
