#include "dropped_file.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

namespace {

// As the bridge's answers do: a JSON string with everything outside ASCII
// escaped is a JavaScript string literal, whatever the path holds.
std::string js_string_literal(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::optional<std::string> dropped_file(const std::vector<std::string>& uris,
                                        const LocalPathOf& local_path_of) {
    if (uris.size() != 1)
        return std::nullopt;
    const std::string path = local_path_of(uris.front());
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    return path;
}

std::string file_dropped_statement(const std::string& path) {
    return "window.app && app.fileDropped && app.fileDropped(" + js_string_literal(path) + ")";
}
