/*
 * Wraps a POSIX descriptor whose failing calls throw std::runtime_error naming the path and the
 * strerror text. Whole-file replacement builds on it: writes to a .tmp sibling, fsyncs it, renames
 * it over the target, then fsyncs the directory so the rename itself is on disk.
 */
#include "file_handle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

} // namespace

FileHandle::FileHandle(const std::filesystem::path& path, int flags, unsigned mode)
    : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)), path_(path) {
    if (fd_ < 0)
        fail("cannot open", path);
}

FileHandle::~FileHandle() {
    ::close(fd_);
}

void FileHandle::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        // A write cut short by a signal is retried; a short write only moves the view forward.
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            fail("cannot write", path_);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void FileHandle::truncate(std::int64_t length) {
    if (::ftruncate(fd_, length) != 0)
        fail("cannot truncate", path_);
}

void FileHandle::sync() {
    if (::fsync(fd_) != 0)
        fail("cannot flush", path_);
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        FileHandle file(temporary, O_WRONLY | O_CREAT | O_TRUNC);
        file.write_all(text);
        file.sync();
    }
    std::filesystem::rename(temporary, path);
    sync_directory(path.parent_path());
}

void sync_directory(const std::filesystem::path& directory) {
    FileHandle handle(directory, O_RDONLY | O_DIRECTORY);
    handle.sync();
}
