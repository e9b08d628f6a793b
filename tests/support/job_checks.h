#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

// Whether the captured log holds this whole line.
inline bool has_line(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

// Grows an audio file the way a recording still being written does.
inline void append_bytes(const std::filesystem::path& file, std::size_t size) {
    std::ofstream(file, std::ios::binary | std::ios::app) << std::string(size, '\x5a');
}
