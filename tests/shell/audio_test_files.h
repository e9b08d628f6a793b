#pragma once

#include "job_library.h"

#include <filesystem>
#include <fstream>
#include <string>

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The job of a file as the journal keeps it at the job's start, device and inode included.
inline StoredJob as_recorded(const std::filesystem::path& path) {
    const FileSnapshot now = snapshot_of(path).value();
    StoredJob job;
    job.path = path.string();
    job.bytes = now.bytes;
    job.mtime_ns = now.mtime_ns;
    job.device = now.device;
    job.inode = now.inode;
    return job;
}
