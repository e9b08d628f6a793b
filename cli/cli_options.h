#pragma once

#include "client_limits.h"
#include "corrections.h"
#include "result_formats.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

enum class OutputFormat { txt, srt, vtt, json, docx, md };

// The file name ending of each format, without the dot.
const char* format_extension(OutputFormat format);

// Up to this many files at once: each one holds a connection and a thread.
inline constexpr unsigned most_jobs = 64;

// The library's file in the working folder unless told otherwise.
inline constexpr const char* default_library = "ruvasto.db";

// What the run is for: transcribing the files given, or one of the library's errands.
enum class CliTask { transcribe, list, show, resume };

struct CliOptions {
    std::filesystem::path credentials; // the loader's default file when not given
    std::string api_root;              // the compiled-in root when not given
    std::optional<std::filesystem::path> out_dir;
    std::optional<std::filesystem::path> watch; // the folder whose recordings to transcribe
    bool force = false;
    std::vector<OutputFormat> formats = {OutputFormat::txt}; // each once, in the order given
    std::optional<std::filesystem::path> library = std::filesystem::path(default_library);
    bool again = false; // transcribe anew what the library holds already
    CliTask task = CliTask::transcribe;
    std::string query;              // for list
    long long job_id = 0;           // for show and resume
    std::vector<long long> job_ids; // for show: job_id and those after it, each once
    SubtitleRules subtitles;        // for srt and vtt
    std::optional<std::filesystem::path> corrections; // a list made on the run's outputs
    Corrections correction_list; // read from `corrections` by the program, not the parser
    bool quiet = false;
    bool verbose = false;
    unsigned jobs = 1;
    bool help = false;
    bool version = false;
    std::vector<std::string> files;
    // Not on the command line: tests lower them.
    JobDeadlines deadlines;
    // Not on the command line: how a job waits between tries; empty sleeps.
    std::function<void(std::chrono::seconds)> wait;
};

// A command line that cannot be followed; what() says why in one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError. Options may stand before and after the files; "--" ends
// them, and every argument after it is a file, taken whole. Before "--" an
// argument that begins with "-" is an option or a mistake, never a file.
CliOptions parse_cli_options(const std::vector<std::string>& arguments);

std::string help_text();
std::string version_text();
