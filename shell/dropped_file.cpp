#include "dropped_file.h"

#include "js_literal.h"

#include <filesystem>
#include <system_error>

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
    return "window.app && app.fileDropped && app.fileDropped(" + js_literal(path) + ")";
}
