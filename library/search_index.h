#pragma once

#include <string>

struct sqlite3;

// The search index: every job's distinct pairs of characters, so that any query
// of two characters or more is answered from the index, then confirmed by LIKE.

// Adds the SQL functions the library's triggers call to a connection, for a
// program that writes jobs behind the library (the library adds them to its own).
void add_library_functions(sqlite3* db);

// Whether the index can answer the query; a shorter one scans.
bool indexed(const std::string& query);
// What the index is asked for a query: each of its pairs.
std::string pairs_query(const std::string& query);
// A LIKE pattern that finds the query anywhere, its wildcards taken literally.
std::string like_pattern(const std::string& query);
// The stretch of a text a list shows: around the query's first match, or its start.
std::string excerpt_of(const std::string& text, const std::string& query);
