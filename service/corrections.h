#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A word the recogniser gets wrong, and what it should have written.
struct Correction {
    std::string wrong;
    std::string right;
};
using Corrections = std::vector<Correction>;

// Beyond these a list is no list of corrections.
inline constexpr std::size_t most_corrections = 10000;
inline constexpr std::size_t longest_correction_bytes = 200;
inline constexpr std::size_t most_corrections_bytes = 4 << 20;

// A list that cannot be read; what() names the line and why.
struct CorrectionsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "wrong<TAB>right" a line, UTF-8; blank lines and lines opening with "#" are
// passed over, a line end may be CR LF. Throws CorrectionsError.
Corrections parse_corrections(std::string_view text);

// `text` with every correction made in one pass from the left: where several
// wrongs begin at one place the longest is taken, and what a correction wrote
// is not looked at again.
std::string corrected(std::string_view text, const Corrections& corrections);
