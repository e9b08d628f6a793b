#pragma once

#include "credential_file.h"

#include <filesystem>

namespace ruvasto_service {

inline constexpr std::size_t appid_bytes = 8;
inline constexpr std::size_t secret_key_bytes = 32;

// Creates the config file with a random app id and secret key, mode 0600.
// Refuses (std::runtime_error) when the file already exists.
void create_server_config(const std::filesystem::path& file);

// Throws std::runtime_error when the file gives no usable app id and key.
Credentials load_server_config(const std::filesystem::path& file);

} // namespace ruvasto_service
