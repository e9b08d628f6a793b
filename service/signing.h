#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// MD5 of the bytes, as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// HMAC-SHA1 of the message keyed with the key, in standard Base64 with padding.
std::string hmac_sha1_base64(std::string_view key, std::string_view message);

// The request signature: HMAC-SHA1 over md5_hex(appid + ts), keyed with the secret key.
std::string make_signa(std::string_view appid, std::string_view secret_key, std::string_view ts);

// Compares two texts in time that does not depend on where they differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);
