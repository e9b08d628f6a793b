#pragma once

#include <string>

// The charset a Content-Type value declares, lower case; empty when none.
std::string declared_charset(const std::string& content_type);

// The body as UTF-8: converted from the declared charset, or taken as UTF-8
// when none is declared. Throws std::runtime_error for an unknown charset or
// bytes that are not valid in it.
std::string decode_to_utf8(std::string body, const std::string& content_type);
