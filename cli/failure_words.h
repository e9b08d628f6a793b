#pragma once

#include "transfer_progress.h"

#include <string>

// What went wrong, in plain words for the person at the terminal.
std::string failure_words(FailureCause cause);
