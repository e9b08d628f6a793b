#include "console_log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex output_mutex;

// Under output_mutex, which keeps the pieces of one line together.
void write_piece(std::string_view piece) {
    // An empty view may carry no pointer at all, which fwrite must never see.
    if (!piece.empty())
        std::fwrite(piece.data(), 1, piece.size(), stdout);
}

void write_to_stdout(std::string_view head, std::string_view tail = {}) {
    write_piece(head);
    write_piece(tail);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Empty while the lines go to standard output.
LogSink& current_sink() {
    static LogSink sink;
    return sink;
}

bool& to_stdout() {
    static bool is = true;
    return is;
}

} // namespace

void log_line(std::string_view line) {
    log_line(line, {});
}

void log_line(std::string_view head, std::string_view tail) {
    const std::lock_guard<std::mutex> lock(output_mutex);
    if (to_stdout())
        write_to_stdout(head, tail);
    else if (const LogSink& sink = current_sink())
        sink(tail.empty() ? head : std::string(head).append(tail));
}

void redirect_log(LogSink sink) {
    const std::lock_guard<std::mutex> lock(output_mutex);
    to_stdout() = false;
    current_sink() = std::move(sink);
}
