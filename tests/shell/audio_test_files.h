#pragma once

#include "audio_gate.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The file as a job notes it at its start, device and inode included.
inline AudioFile as_recorded(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    constexpr std::int64_t nanoseconds_per_second = 1000000000;
    AudioFile noted;
    noted.path = path.string();
    noted.bytes = info.st_size;
    noted.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * nanoseconds_per_second +
                     info.st_mtim.tv_nsec;
    noted.device = info.st_dev;
    noted.inode = info.st_ino;
    return noted;
}
