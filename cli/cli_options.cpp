#include "cli_options.h"

#include "credential_file.h"
#include "transer_api.h"

#include <map>

namespace {

const std::map<std::string, OutputFormat> format_names = {{"txt", OutputFormat::txt},
                                                          {"srt", OutputFormat::srt},
                                                          {"vtt", OutputFormat::vtt},
                                                          {"json", OutputFormat::json}};

OutputFormat parse_format(const std::string& text) {
    const auto found = format_names.find(text);
    if (found == format_names.end())
        throw UsageError("--format wants txt, srt, vtt or json, not '" + text + "'");
    return found->second;
}

unsigned parse_jobs(const std::string& text) {
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--jobs wants a number, not '" + text + "'");
    const unsigned jobs = static_cast<unsigned>(std::stoul(text));
    if (jobs < 1 || jobs > most_jobs)
        throw UsageError("--jobs is between 1 and " + std::to_string(most_jobs));
    return jobs;
}

// Walks the arguments; an option's value is the text after "=" or the next argument.
class ArgumentWalk {
  public:
    explicit ArgumentWalk(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    bool more() const { return at_ < arguments_.size(); }

    // The next argument; an "--name=value" one is split and its value kept for value_of.
    std::string next() {
        std::string argument = arguments_[at_++];
        const auto equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            attached_ = argument.substr(equals + 1);
            argument.resize(equals);
        }
        return argument;
    }

    std::string value_of(const std::string& option) {
        if (attached_) {
            std::string value = std::move(*attached_);
            attached_.reset();
            return value;
        }
        if (!more())
            throw UsageError(option + " wants a value");
        return arguments_[at_++];
    }

    // An option that takes no value must not be given one.
    void no_value(const std::string& option) {
        if (attached_)
            throw UsageError(option + " takes no value");
    }

  private:
    const std::vector<std::string>& arguments_;
    std::size_t at_ = 0;
    std::optional<std::string> attached_;
};

bool is_option(const std::string& argument) {
    return argument.size() > 1 && argument[0] == '-';
}

// Sets a flag that takes no value; false when the name is no such flag.
bool take_flag(CliOptions& options, const std::string& name) {
    const std::map<std::string, bool CliOptions::*> flags = {
        {"--force", &CliOptions::force}, {"--quiet", &CliOptions::quiet},
        {"-q", &CliOptions::quiet},      {"--verbose", &CliOptions::verbose},
        {"-v", &CliOptions::verbose},    {"--help", &CliOptions::help},
        {"-h", &CliOptions::help},       {"--version", &CliOptions::version},
        {"-V", &CliOptions::version}};
    const auto found = flags.find(name);
    if (found == flags.end())
        return false;
    options.*(found->second) = true;
    return true;
}

void take_option(CliOptions& options, ArgumentWalk& walk, const std::string& name) {
    if (name == "--credentials")
        options.credentials = walk.value_of(name);
    else if (name == "--api")
        options.api_root = walk.value_of(name);
    else if (name == "--out")
        options.out_dir = walk.value_of(name);
    else if (name == "--format")
        options.format = parse_format(walk.value_of(name));
    else if (name == "--jobs" || name == "-j")
        options.jobs = parse_jobs(walk.value_of(name));
    else if (take_flag(options, name))
        walk.no_value(name);
    else
        throw UsageError("unknown option " + name);
}

void check_complete(const CliOptions& options) {
    if (options.help || options.version)
        return;
    if (options.files.empty())
        throw UsageError("no audio file given");
    if (options.api_root.empty())
        throw UsageError("--api wants an API root such as http://127.0.0.1:8765/api");
    if (options.out_dir && options.out_dir->empty())
        throw UsageError("--out wants a folder");
    if (options.force && !options.out_dir)
        throw UsageError("--force only goes with --out");
}

} // namespace

const char* format_extension(OutputFormat format) {
    for (const auto& [name, value] : format_names)
        if (value == format)
            return name.c_str();
    return "txt";
}

CliOptions parse_cli_options(const std::vector<std::string>& arguments) {
    CliOptions options;
    options.credentials = credential_file_name;
    options.api_root = lfasr_host;
    ArgumentWalk walk(arguments);
    bool options_ended = false;
    while (walk.more()) {
        const std::string argument = walk.next();
        if (options_ended || !is_option(argument))
            options.files.push_back(argument);
        else if (argument == "--")
            options_ended = true;
        else
            take_option(options, walk, argument);
    }
    check_complete(options);
    return options;
}

std::string help_text() {
    return std::string("Usage: ruvasto-cli [OPTIONS] FILE...\n"
                       "Transcribes each audio file (MP3, WAV, FLAC, M4A or Opus) through the "
                       "transcription service.\n"
                       "With one FILE the transcript goes to standard output; with several, each "
                       "follows a line\n"
                       "'==> FILE <==', in the order given. Progress and errors go to standard "
                       "error.\n"
                       "\n"
                       "Options:\n"
                       "      --credentials FILE  app id and secret key, the desktop program's "
                       "layout\n"
                       "                          (default: result.txt in the working folder)\n"
                       "      --api ROOT          API root of the service (default: ") +
           lfasr_host +
           ")\n"
           "      --out DIR           write DIR/NAME.EXT for each file instead (NAME: the file's\n"
           "                          base name without its extension); an existing file is\n"
           "                          left alone and that file fails\n"
           "      --force             with --out: replace existing files\n"
           "      --format FORMAT     txt (the default: a sentence a line), srt or vtt\n"
           "                          (subtitles from the timed sentences), json\n"
           "  -j, --jobs N            transcribe up to N files at once (default 1, at most " +
           std::to_string(most_jobs) +
           ")\n"
           "  -q, --quiet             print errors only\n"
           "  -v, --verbose           also print the service calls' log lines\n"
           "  -h, --help              show this help and end\n"
           "  -V, --version           show the version and end\n"
           "\n"
           "Exit status: 0 when every file completed, 1 when some failed, 2 for a wrong command\n"
           "line, unusable credentials or an --out folder that cannot be written, 130 when\n"
           "interrupted; the task ids of unfinished files are then named on standard error.\n";
}

std::string version_text() {
    return std::string("ruvasto-cli ") + RUVASTO_VERSION + "\n";
}
