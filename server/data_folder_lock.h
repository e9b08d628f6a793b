#pragma once

#include <filesystem>

namespace ruvasto_service {

// Holds the data folder for one service process from start to exit: two
// services on one folder would write the same task folders. The lock goes
// with the process however it ends, so a crash leaves nothing to clear.
class DataFolderLock {
  public:
    // Makes the folder when it is missing. Throws std::runtime_error with a
    // message for the user when another process holds it.
    explicit DataFolderLock(const std::filesystem::path& data_dir);
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    ~DataFolderLock();

  private:
    int fd_ = -1;
};

} // namespace ruvasto_service
