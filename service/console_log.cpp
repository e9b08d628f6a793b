#include "console_log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex output_mutex;

void write_to_stdout(std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

LogSink& current_sink() {
    static LogSink sink = write_to_stdout;
    return sink;
}

} // namespace

void log_line(std::string_view line) {
    const std::lock_guard<std::mutex> lock(output_mutex);
    if (const LogSink& sink = current_sink())
        sink(line);
}

void redirect_log(LogSink sink) {
    const std::lock_guard<std::mutex> lock(output_mutex);
    current_sink() = std::move(sink);
}
