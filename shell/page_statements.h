#pragma once

#include <string>

// The statements the program runs in the page, each exactly as the page's
// `app` object expects it.

// A transfer cannot start, or broke on the way.
inline constexpr const char* start_error_statement = "app.starterror()";
// No audio file was given.
inline constexpr const char* open_error_statement = "app.openError();";
inline constexpr const char* busy_statement = "app.loading=true;";
inline constexpr const char* idle_statement = "app.loading=false;";
// A job ended with its failure text as the result text.
inline constexpr const char* transfer_failed_statement =
    "app.setData();app.loading=false;app.transferError();";
// A job ended with its transcript as the result text.
inline constexpr const char* transfer_done_statement =
    "app.setData();app.loading=false;app.openSuccess();";

// The journal has recorded a step or the end of job `id`; the page asks for it again.
inline std::string job_changed_statement(long long id) {
    return "app.jobChanged(" + std::to_string(id) + ");";
}
// Another program has changed the library: a job of its own may have begun, moved or ended.
inline constexpr const char* library_changed_statement = "app.libraryChanged();";
