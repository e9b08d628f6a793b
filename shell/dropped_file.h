#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Turns a dropped URI into the local path it names, or "" when it names none.
using LocalPathOf = std::function<std::string(const std::string& uri)>;

// The file a drop chooses: the one URI of the drop, naming a regular file.
// A folder, several URIs, a remote address or nothing give no file.
std::optional<std::string> dropped_file(const std::vector<std::string>& uris,
                                        const LocalPathOf& local_path_of);

// The files a drop of several URIs chooses: each that names a regular file,
// in the order dropped. A drop of one URI gives none: that is dropped_file's.
std::vector<std::string> dropped_files(const std::vector<std::string>& uris,
                                       const LocalPathOf& local_path_of);

// The one statement that tells the page which file was dropped; a page
// without fileDropped ignores it.
std::string file_dropped_statement(const std::string& path);

// The one statement that tells the page which files were dropped, for its
// queue; a page without filesDropped ignores it.
std::string files_dropped_statement(const std::vector<std::string>& paths);
