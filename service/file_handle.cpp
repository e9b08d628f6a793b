#include "file_handle.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

// The error code travels with the text so that callers can tell a full disk apart.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + " " + path.string());
}

// What a drive that keeps no modes or links (vfat, exFAT) answers: its files
// have what its mount gives, whatever is asked.
bool not_kept_here(int error) {
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

} // namespace

FileHandle::FileHandle(const std::filesystem::path& path, int flags, unsigned mode)
    : FileHandle(::open(path.c_str(), flags | O_CLOEXEC, mode), path) {}

FileHandle::FileHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
    if (fd_ < 0)
        fail("cannot open", path_);
}

FileHandle FileHandle::fresh_beside(const std::filesystem::path& target, unsigned mode) {
    std::string name = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0 && !not_kept_here(errno)) {
        const int error = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = error;
        fail("cannot restrict", name);
    }
    return FileHandle(fd, name);
}

FileHandle::~FileHandle() {
    ::close(fd_);
}

void FileHandle::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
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

namespace {

// Moves `from` to `to` unless `to` exists. Where the file system cannot rename
// that way, a hard link does the same, since it too fails on an existing name.
void rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS)
        fail("cannot rename to", to);
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return;
    }
    if (!not_kept_here(errno))
        fail("cannot link to", to);
    // No links either: the name is claimed empty first, so a file that
    // appeared is still left alone, and then replaced by ours.
    { const FileHandle claimed(to, O_WRONLY | O_CREAT | O_EXCL); }
    std::filesystem::rename(from, to);
}

// Writes through a temporary beside `path`, then puts it in place with `place`.
template <typename Place>
void write_through_temporary(const std::filesystem::path& path, std::string_view text,
                             unsigned mode, const char* failure, Place place) {
    std::filesystem::path temporary;
    try {
        {
            FileHandle file = FileHandle::fresh_beside(path, mode);
            temporary = file.path();
            file.write_all(text);
            file.sync();
        }
        place(temporary, path);
    } catch (const std::system_error& error) {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        throw std::system_error(error.code(), std::string(failure) + " " + path.string());
    }
    // From the rename on the file holds the new text; a folder that cannot be
    // flushed leaves only how soon the rename is durable to the system.
    try {
        sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    } catch (const std::system_error&) {
    }
}

// The umask, read without setting it: umask() itself would change it for every thread.
unsigned current_umask() {
    constexpr unsigned usual_umask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    return usual_umask;
}

} // namespace

void replace_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
    write_through_temporary(path, text, mode, "cannot replace",
                            [](const std::filesystem::path& from, const std::filesystem::path& to) {
                                std::filesystem::rename(from, to);
                            });
}

void write_new_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
    write_through_temporary(path, text, mode, "cannot write", rename_without_replacing);
}

unsigned user_file_mode(const std::filesystem::path& path) {
    constexpr unsigned new_file_mode = 0666;
    constexpr unsigned permission_bits = 0777;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        return existing.st_mode & permission_bits;
    return new_file_mode & ~current_umask();
}

void sync_directory(const std::filesystem::path& directory) {
    FileHandle handle(directory, O_RDONLY | O_DIRECTORY);
    handle.sync();
}

std::optional<std::int64_t> file_size_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    return static_cast<std::int64_t>(size);
}
