#include "output_folder.h"

#include "file_handle.h"

#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Finds out by doing: permission bits say nothing for root or on a read-only mount.
void check_writable(const fs::path& dir) {
    std::error_code error;
    if (!fs::is_directory(dir, error))
        throw UsageError("--out " + dir.string() + " is not a folder");
    try {
        const FileHandle probe = FileHandle::fresh_beside(dir / ".ruvasto-cli");
        ::unlink(probe.path().c_str());
    } catch (const std::exception&) {
        throw UsageError("--out " + dir.string() + " cannot be written");
    }
}

} // namespace

OutputFolder::OutputFolder(fs::path dir, OutputFormat format, bool force,
                           const std::vector<std::string>& files)
    : dir_(std::move(dir)), extension_(format_extension(format)), force_(force) {
    check_writable(dir_);
    std::set<fs::path> targets;
    for (const std::string& file : files)
        if (!targets.insert(target_for(file)).second)
            throw UsageError("two files would both write " + target_for(file).string());
}

fs::path OutputFolder::target_for(const std::string& file) const {
    return dir_ / (fs::path(file).stem().string() + "." + extension_);
}

bool OutputFolder::left_alone(const std::string& file) const {
    std::error_code error;
    return !force_ && fs::exists(fs::symlink_status(target_for(file), error));
}

void OutputFolder::write(const std::string& file, const std::string& text) const {
    replace_file(target_for(file), text);
}
