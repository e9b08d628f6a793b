#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

// An open POSIX file descriptor, closed when the handle goes.
class FileHandle {
  public:
    // Throws std::runtime_error naming the path when the file cannot be opened.
    FileHandle(const std::filesystem::path& path, int flags, unsigned mode = 0600);
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    void write_all(std::string_view bytes);
    void truncate(std::int64_t length);
    // Data and size reach the disk before this returns.
    void sync();

  private:
    int fd_;
    std::filesystem::path path_;
};

// Writes the whole file anew through a temporary file and a rename, so a crash
// leaves either the old text or the new one.
void replace_file(const std::filesystem::path& path, std::string_view text);

// Makes a rename or a new entry in the directory durable.
void sync_directory(const std::filesystem::path& directory);
