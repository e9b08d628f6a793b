/*
 * Turns the URIs of a drop into local regular-file paths, one path for a single-URI drop and a
 * list for a larger one, and builds the page statements that hand them over.
 */
#include "dropped_file.h"

#include "js_literal.h"

#include <filesystem>
#include <system_error>

namespace {

std::optional<std::string> regular_file(const std::string& uri, const LocalPathOf& local_path_of) {
    const std::string path = local_path_of(uri);
    std::error_code error;
    // The error_code overload makes a missing or unreadable path count as not a file instead of
    // throwing.
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    return path;
}

} // namespace

std::optional<std::string> dropped_file(const std::vector<std::string>& uris,
                                        const LocalPathOf& local_path_of) {
    if (uris.size() != 1)
        return std::nullopt;
    return regular_file(uris.front(), local_path_of);
}

std::vector<std::string> dropped_files(const std::vector<std::string>& uris,
                                       const LocalPathOf& local_path_of) {
    std::vector<std::string> paths;
    // URIs that name no regular file are skipped silently, so a drop of several can still yield
    // one path or none.
    if (uris.size() < 2)
        return paths;
    for (const std::string& uri : uris)
        if (std::optional<std::string> path = regular_file(uri, local_path_of))
            paths.push_back(std::move(*path));
    return paths;
}

std::string file_dropped_statement(const std::string& path) {
    return "window.app && app.fileDropped && app.fileDropped(" + js_literal(path) + ")";
}

std::string files_dropped_statement(const std::vector<std::string>& paths) {
    return "window.app && app.filesDropped && app.filesDropped(" + js_literal(paths) + ")";
}
