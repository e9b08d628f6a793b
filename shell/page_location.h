#pragma once

#include <filesystem>

// Where the page lies for a program in `program_dir`: static/ beside it, or for
// an installed program ../share/ruvasto/static/. The first place when neither holds it.
std::filesystem::path find_page(const std::filesystem::path& program_dir);
