#pragma once

#include <string_view>

// Writes one line to standard output, whole and flushed, so that lines from
// concurrent jobs never interleave. Safe from any thread.
void log_line(std::string_view line);
