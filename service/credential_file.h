#pragma once

#include <filesystem>
#include <string>

// Name of the credential file, opened relative to the working directory.
inline constexpr const char* credential_file_name = "result.txt";

// An app id and its secret key; both empty when unset.
struct Credentials {
    std::string appid;
    std::string appsecret;
};

// Reads a credential file: a JSON object whose string members "appid" and
// "appsecret" are taken, further members ignored. All or nothing: any failure
// (no file, not JSON, a member missing or not a string) gives empty credentials.
Credentials load_credentials(const std::filesystem::path& file);

// What a read of the credential file found, for telling its reader what is wrong.
struct CredentialRead {
    enum class Problem {
        none,
        missing,        // no such file
        unreadable,     // there, but it cannot be read (detail: why)
        not_credentials // not a JSON object with the two texts
    };
    Credentials credentials; // empty unless the problem is none
    Problem problem = Problem::none;
    std::string detail;
};
CredentialRead read_credentials(const std::filesystem::path& file);

// The file's exact text: four lines, UTF-8, non-ASCII as itself, no final line end.
std::string render_credentials(const Credentials& credentials);

// Replaces the file atomically: a temporary file in the same directory, flushed
// to disk, mode 0600, renamed over the old one. Throws std::runtime_error on any
// failure, leaving the old file whole.
void save_credentials(const std::filesystem::path& file, const Credentials& credentials);
