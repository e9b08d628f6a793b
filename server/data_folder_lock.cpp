/*
 * Takes an exclusive, non-blocking flock on a lock file inside the data folder and keeps its
 * descriptor open until the destructor closes it, which releases the lock; a second process on the
 * same folder fails at once instead of waiting.
 */
#include "data_folder_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace ruvasto_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* lock_file_name = "service.lock";

} // namespace

DataFolderLock::DataFolderLock(const fs::path& data_dir) {
    // create_directories returns true only when it made the folder, so a folder that already
    // existed keeps its permissions.
    if (fs::create_directories(data_dir))
        fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = data_dir / lock_file_name;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
        return;
    // errno is saved first because the close below may overwrite it.
    const int error = errno;
    ::close(fd_);
    if (error == EWOULDBLOCK)
        throw std::runtime_error("the data folder " + data_dir.string() +
                                 " is in use by another ruvasto-service; stop that one first or "
                                 "give this one another --data folder");
    throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
}

DataFolderLock::~DataFolderLock() {
    ::close(fd_);
}

} // namespace ruvasto_service
