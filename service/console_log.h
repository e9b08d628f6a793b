#pragma once

#include <functional>
#include <string_view>

// Writes one line to standard output, whole and flushed, so that lines from
// concurrent jobs never interleave. Safe from any thread.
void log_line(std::string_view line);
// The same, given as a head and a tail, so that a long tail is never copied to join them.
void log_line(std::string_view head, std::string_view tail);

// Receives each log line whole, without its line end, one line at a time.
using LogSink = std::function<void(std::string_view line)>;

// Sends the log lines to `sink` instead of standard output; an empty sink drops
// them. For programs other than the desktop one; call it before any job starts.
void redirect_log(LogSink sink);
