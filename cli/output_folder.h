#pragma once

#include "cli_options.h"

#include <filesystem>
#include <string>
#include <vector>

// The --out folder: one file DIR/NAME.EXT per audio file, NAME being the audio
// file's base name without its extension.
class OutputFolder {
  public:
    // Throws UsageError when the folder is not there, cannot take a new file,
    // or two audio files would write the same output file, names that differ
    // only in case counting as the same where the folder folds case.
    OutputFolder(std::filesystem::path dir, OutputFormat format, bool force,
                 const std::vector<std::string>& files);

    std::filesystem::path target_for(const std::string& file) const;
    // An existing output file is left alone unless forced.
    bool left_alone(const std::string& file) const;
    // Through a temporary file and a rename that, unless forced, never
    // replaces: a file that appeared meanwhile is left alone. Throws
    // std::runtime_error. The file gets the user's umask, or keeps its mode.
    void write(const std::string& file, const std::string& text) const;

  private:
    std::filesystem::path dir_;
    std::string extension_;
    bool force_;
};
