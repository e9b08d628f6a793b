#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// An open POSIX file descriptor, closed when the handle goes.
class FileHandle {
  public:
    // Throws std::system_error naming the path when the file cannot be opened.
    FileHandle(const std::filesystem::path& path, int flags, unsigned mode = 0600);
    // A new file with `mode` (by default its owner's only), under a fresh name
    // beside `target` that nothing else can have planted.
    static FileHandle fresh_beside(const std::filesystem::path& target, unsigned mode = 0600);
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    void write_all(std::string_view bytes);
    void truncate(std::int64_t length);
    // Data and size reach the disk before this returns.
    void sync();

    const std::filesystem::path& path() const { return path_; }

  private:
    FileHandle(int fd, std::filesystem::path path);

    int fd_;
    std::filesystem::path path_;
};

// Writes the whole file anew, with `mode`, through a fresh temporary file, a
// flush and a rename, so a crash or a failure leaves either the old text or
// the new one. Throws std::system_error, its code the system's, when the file
// still holds the old text; once renamed, the new text counts as written even
// where its folder cannot be flushed.
void replace_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0600);

// Writes a new file through a fresh temporary file, a flush and a rename that
// never replaces: when `path` exists by the time of the rename, whoever made
// it, it is left alone and std::system_error with EEXIST is thrown.
void write_new_file(const std::filesystem::path& path, std::string_view text, unsigned mode);

// The mode a file the user asked for gets: an existing file's own, else
// 0666 less the process's umask, as any program's new file would have.
unsigned user_file_mode(const std::filesystem::path& path);

// Makes a rename or a new entry in the directory durable.
void sync_directory(const std::filesystem::path& directory);

// A file's size in bytes, or nothing when it cannot be read.
std::optional<std::int64_t> file_size_of(const std::filesystem::path& path);
