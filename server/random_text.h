#pragma once

#include <cstddef>
#include <string>

namespace ruvasto_service {

// Hex text of the given number of bytes from the system's secure generator.
std::string random_hex(std::size_t bytes);

} // namespace ruvasto_service
