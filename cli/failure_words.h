#pragma once

#include "transfer_progress.h"

#include <string>

// What went wrong, in plain words for the person at the terminal.
std::string failure_words(FailureCause cause);

// A folder, a FIFO or a device given as an audio file: never opened, never sent.
inline constexpr const char* not_regular_words = "not a regular file";
