#pragma once

#include "task_store.h"

#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* default_host = "127.0.0.1";
inline constexpr int default_port = 8765;

struct ServiceOptions {
    std::string host = default_host;
    int port = default_port;
    std::filesystem::path config;
    std::filesystem::path data;
    // Set by --init: create the config file and end.
    bool init = false;
    std::string engine;
    std::string fixed_text;
    // 0: one per core.
    unsigned decoders = 0;
    // Days a finished or failed task is kept after it ended.
    int keep_days = default_keep_days;
    bool help = false;
};

// The folder for config and data when no flag names them: XDG_DATA_HOME, else
// ~/.local/share, then ruvasto-service/. Takes the two variables' values.
std::filesystem::path default_service_home(const char* xdg_data_home, const char* home);

// Throws std::runtime_error with a one-line reason on a bad command line.
ServiceOptions parse_service_options(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& service_home);

std::string usage_text();
