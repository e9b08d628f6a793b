#include "console_log.h"

#include <cstdio>
#include <mutex>
#include <string>

void log_line(std::string_view line) {
    static std::mutex output_mutex;
    std::string whole(line);
    whole.push_back('\n');
    const std::lock_guard<std::mutex> lock(output_mutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}
