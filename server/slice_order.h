#pragma once

#include <cstdint>
#include <string>

// Ten letters per slice id, counting like an odometer over "a" to "z".
inline constexpr int slice_id_length = 10;

// The id a client gives its slice at this zero-based position: "aaaaaaaaaa",
// "aaaaaaaaab", ...; wraps after "zzzzzzzzzz" as the client's counter does.
std::string slice_id_at(std::int64_t position);
