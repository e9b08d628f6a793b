#include "output_folder.h"

#include "file_handle.h"

#include <set>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Whether the folder takes a name in other case for the same file: the probe,
// named in both cases, is then found under its lower-case name.
bool folds_case(const fs::path& probe) {
    const fs::path lowered = probe.parent_path() / ascii_lower(probe.filename().string());
    std::error_code error;
    return lowered != probe && fs::exists(lowered, error);
}

// Finds out by doing: permission bits say nothing for root or on a read-only
// mount. Gives whether the folder folds case, as vfat and exFAT drives do.
bool check_writable(const fs::path& dir) {
    std::error_code error;
    if (!fs::is_directory(dir, error))
        throw UsageError("--out " + dir.string() + " is not a folder");
    try {
        const FileHandle probe = FileHandle::fresh_beside(dir / ".Ruvasto-CLI");
        const bool folds = folds_case(probe.path());
        ::unlink(probe.path().c_str());
        return folds;
    } catch (const std::exception&) {
        throw UsageError("--out " + dir.string() + " cannot be written");
    }
}

} // namespace

OutputFolder::OutputFolder(fs::path dir, OutputFormat format, bool force,
                           const std::vector<std::string>& files)
    : dir_(std::move(dir)), extension_(format_extension(format)), force_(force) {
    const bool folds_case = check_writable(dir_);
    std::set<std::string> targets;
    for (const std::string& file : files) {
        const std::string target = target_for(file).string();
        if (!targets.insert(folds_case ? ascii_lower(target) : target).second)
            throw UsageError("two files would both write " + target);
    }
}

fs::path OutputFolder::target_for(const std::string& file) const {
    return dir_ / (fs::path(file).stem().string() + "." + extension_);
}

bool OutputFolder::left_alone(const std::string& file) const {
    std::error_code error;
    return !force_ && fs::exists(fs::symlink_status(target_for(file), error));
}

void OutputFolder::write(const std::string& file, const std::string& text) const {
    const fs::path target = target_for(file);
    if (force_) {
        replace_file(target, text, user_file_mode(target));
        return;
    }
    try {
        write_new_file(target, text, user_file_mode(target));
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_exists)
            throw std::runtime_error(target.string() + " appeared meanwhile; --force replaces it");
        throw;
    }
}
