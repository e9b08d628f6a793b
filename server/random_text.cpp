/*
 * Turns bytes from RAND_bytes into lowercase hex, two digits per byte with the high nibble first;
 * the byte 0xa7 gives "a7".
 */
#include "random_text.h"

#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

namespace ruvasto_service {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    // A failed generator throws rather than returning text.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("the secure random generator failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char byte : raw) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

} // namespace ruvasto_service
