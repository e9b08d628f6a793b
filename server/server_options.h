#pragma once

#include "task_store.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ruvasto_service {

inline constexpr const char* default_host = "127.0.0.1";
inline constexpr int default_port = 8765;
// Each decoder holds its own models: memory, not cores, sets the default's bound.
inline constexpr unsigned default_most_decoders = 8;
inline constexpr unsigned mib_per_decoder = 100;

struct ServerOptions {
    std::string host = default_host;
    int port = default_port;
    std::filesystem::path config;
    std::filesystem::path data;
    // Set by --init: create the config file and end.
    bool init = false;
    std::string engine;
    std::string fixed_text;
    // Files recognised at once; 0: one per core.
    unsigned tasks = 0;
    // Decoders loaded and shared by those files; 0: one per core, at most
    // default_most_decoders.
    unsigned decoders = 0;
    // Days a finished or failed task is kept after it ended.
    int keep_days = default_keep_days;
    bool help = false;
};

// The folder for config and data when no flag names them: XDG_DATA_HOME, else
// ~/.local/share, then ruvasto-service/. Takes the two variables' values.
std::filesystem::path default_server_home(const char* xdg_data_home, const char* home);

// Throws std::runtime_error with a one-line reason on a bad command line.
ServerOptions parse_server_options(const std::vector<std::string>& arguments,
                                   const std::filesystem::path& service_home);

std::string usage_text();

// A count of threads from the command line, where 0 means one per core.
unsigned threads_or_per_core(unsigned asked);
// The decoders to load for --decoders `asked`, where 0 means one per core up
// to default_most_decoders.
unsigned decoders_to_load(unsigned asked);

} // namespace ruvasto_service
