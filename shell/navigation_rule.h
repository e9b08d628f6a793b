#pragma once

#include <filesystem>
#include <string>

// The window shows one page and nothing else. These decide, from addresses
// alone, what it may load and what the console may say about the rest.

// The file URL of the page at the absolute path `page`. Every byte outside
// letters, digits, "-._~" and "/" is percent-encoded, so the web engine keeps
// the URL as it is and reports it back in the same form.
std::string page_file_url(const std::filesystem::path& page);

// Whether `address` is the page at `page_url` itself, with or without a
// fragment: the only address the window may load, and the only document whose
// messages the bridge serves. Percent-encodings are compared decoded; a query,
// a host or any other scheme makes it another address.
bool is_page_address(const std::string& page_url, const std::string& address);

// The console line for a refused address. It names the scheme and the host
// only: never a path, a query, a fragment, a port or credentials.
std::string refusal_line(const std::string& address);
