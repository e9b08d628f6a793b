#pragma once

#include "cli_options.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The --out folder: one file DIR/NAME.EXT per audio file and format, NAME being
// the audio file's base name without its extension.
class OutputFolder {
  public:
    // Throws UsageError when the folder is not there, cannot take a new file,
    // or two audio files would write the same output file, names that differ
    // only in case counting as the same where the folder folds case.
    OutputFolder(std::filesystem::path dir, std::vector<OutputFormat> formats, bool force,
                 const std::vector<std::string>& files);

    std::filesystem::path target_for(const std::string& file, OutputFormat format) const;
    // An existing output file of any format is left alone unless forced:
    // the first such file, which the file's job must not overwrite.
    std::optional<std::filesystem::path> in_the_way(const std::string& file) const;
    // Whether every output of the file is there already with just these
    // bytes, one text per format: a rerun then has nothing to write.
    bool holds(const std::string& file, const std::vector<std::string>& texts) const;
    // Each format's text, one after the other, each through a temporary file
    // and a rename that, unless forced, never replaces: a file that appeared
    // meanwhile is left alone. Throws std::runtime_error. A file gets the
    // user's umask, or keeps its mode.
    void write(const std::string& file, const std::vector<std::string>& texts) const;

  private:
    void write_one(const std::filesystem::path& target, const std::string& text) const;

    std::filesystem::path dir_;
    std::vector<OutputFormat> formats_;
    bool force_;
};
