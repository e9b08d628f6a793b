/*
 * Turns the command line into CliOptions. parse_cli_options walks the arguments in order and
 * treats anything not starting with '-', and everything after '--', as a file. Each option goes to
 * take_option, which reads its value after '=' or from the next argument. Values are checked as
 * they are read, and the first bad one throws UsageError. Afterwards check_complete checks the
 * combinations of watch mode, the library tasks, formats and --out, and for --list and --show
 * moves leftover words into the query or the job ids. The help text, version text and each
 * format's extension are here too.
 */
#include "cli_options.h"

#include "credential_file.h"
#include "transer_api.h"

#include <algorithm>
#include <map>
#include <optional>

namespace {

// The names double as file extensions for format_extension.
const std::map<std::string, OutputFormat> format_names = {
    {"txt", OutputFormat::txt},   {"srt", OutputFormat::srt},   {"vtt", OutputFormat::vtt},
    {"json", OutputFormat::json}, {"docx", OutputFormat::docx}, {"md", OutputFormat::md}};

OutputFormat parse_format(const std::string& text) {
    const auto found = format_names.find(text);
    if (found == format_names.end())
        throw UsageError("--format wants txt, srt, vtt, json, docx or md, not '" + text + "'");
    return found->second;
}

// "txt,srt": each format once, in the order given.
std::vector<OutputFormat> parse_formats(const std::string& text) {
    std::vector<OutputFormat> formats;
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = text.find(',', from);
        const std::string name =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const OutputFormat format = parse_format(name);
        if (std::find(formats.begin(), formats.end(), format) != formats.end())
            throw UsageError("--format names " + name + " twice");
        formats.push_back(format);
        if (comma == std::string::npos)
            return formats;
        from = comma + 1;
    }
}

long long parse_job_id(const std::string& option, const std::string& text) {
    // The limit of 18 digits keeps stoll from overflowing. A leading zero, as in "007", is
    // refused, so each id has one spelling.
    constexpr std::size_t longest_id = 18;
    if (text.empty() || text.size() > longest_id ||
        text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0')
        throw UsageError(option + " wants a job id as --list shows it, not '" + text + "'");
    return std::stoll(text);
}

void set_task(CliOptions& options, CliTask task) {
    // Only one of --list, --show and --resume may be given; a second, even the same one again,
    // throws.
    if (options.task != CliTask::transcribe)
        throw UsageError("--list, --show and --resume go alone");
    options.task = task;
}

unsigned parse_jobs(const std::string& text) {
    // The three-digit limit keeps stoul in range before the check against most_jobs. "0" passes
    // the digit test and fails the range.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--jobs wants a number, not '" + text + "'");
    const unsigned jobs = static_cast<unsigned>(std::stoul(text));
    if (jobs < 1 || jobs > most_jobs)
        throw UsageError("--jobs is between 1 and " + std::to_string(most_jobs));
    return jobs;
}

int parse_count(const std::string& option, const std::string& text, int most) {
    // Up to four digits keeps stoi from overflowing before the range check.
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 1 ||
        std::stoi(text) > most)
        throw UsageError(option + " wants a number from 1 to " + std::to_string(most) + ", not '" +
                         text + "'");
    return std::stoi(text);
}

// Seconds, with a decimal point or without, as milliseconds.
std::int64_t parse_seconds(const std::string& option, const std::string& text) {
    // For example, "2.5" gives whole "2" and fraction "5", padded to "500", so 2500 ms. "2." and
    // ".5" are refused, and so is "1.2345" with its four decimals.
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const bool digits = !whole.empty() && whole.size() <= 4 &&
                        whole.find_first_not_of("0123456789") == std::string::npos &&
                        fraction.size() <= 3 &&
                        fraction.find_first_not_of("0123456789") == std::string::npos &&
                        (point == std::string::npos || !fraction.empty());
    const std::int64_t ms =
        digits ? std::stoll(whole) * 1000 +
                     (fraction.empty() ? 0 : std::stoll((fraction + "00").substr(0, 3)))
               : 0;
    // Text that fails the digit checks becomes 0, so the single range check below refuses it too.
    if (ms < 1000 || ms > longest_cue_ms)
        throw UsageError(option + " wants seconds from 1 to " +
                         std::to_string(longest_cue_ms / 1000) + ", not '" + text + "'");
    return ms;
}

// Walks the arguments one by one, each taken whole.
class ArgumentWalk {
  public:
    // Holds a reference, so the argument vector must outlive the walk.
    explicit ArgumentWalk(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    bool more() const { return at_ < arguments_.size(); }
    // Has no bounds check, so callers test more() first.
    const std::string& next() { return arguments_[at_++]; }

    // The value of an option given without "=": the next argument.
    const std::string& value_of(const std::string& option) {
        if (!more())
            throw UsageError(option + " wants a value");
        return next();
    }

  private:
    const std::vector<std::string>& arguments_;
    std::size_t at_ = 0;
};

// An option as written: "--name=value" gives its value with it, "--name" and "-n" do not.
struct WrittenOption {
    std::string name;
    std::optional<std::string> value;
};

WrittenOption written_option(const std::string& argument) {
    // Only "--" options split at the first '='. "--out=a=b" gives the value "a=b", while "-j=4"
    // stays a whole name and is refused as unknown.
    const auto equals = argument.find('=');
    if (argument.rfind("--", 0) != 0 || equals == std::string::npos)
        return {argument, std::nullopt};
    return {argument.substr(0, equals), argument.substr(equals + 1)};
}

constexpr const char* dash_hint = " (a file whose name begins with '-' goes after '--')";

// A file name in the folder must not be able to pass for an option, nor for a value.
std::string checked_api_root(const std::string& root) {
    if (root.rfind("http://", 0) != 0 && root.rfind("https://", 0) != 0)
        throw UsageError("--api wants an address starting with http:// or https://, not '" + root +
                         "'");
    return root;
}

// Sets a flag that takes no value; false when the name is no such flag.
bool take_flag(CliOptions& options, const std::string& name) {
    // Maps each name to a member pointer, so short and long spellings of a flag set the same
    // field.
    const std::map<std::string, bool CliOptions::*> flags = {
        {"--force", &CliOptions::force}, {"--quiet", &CliOptions::quiet},
        {"-q", &CliOptions::quiet},      {"--verbose", &CliOptions::verbose},
        {"-v", &CliOptions::verbose},    {"--help", &CliOptions::help},
        {"-h", &CliOptions::help},       {"--version", &CliOptions::version},
        {"-V", &CliOptions::version},    {"--again", &CliOptions::again}};
    const auto found = flags.find(name);
    if (found == flags.end())
        return false;
    options.*(found->second) = true;
    return true;
}

void take_option(CliOptions& options, ArgumentWalk& walk, const std::string& argument) {
    const WrittenOption option = written_option(argument);
    const std::string& name = option.name;
    // The value is read only for options that take one, so a flag never uses up the next argument.
    const auto value = [&] { return option.value ? *option.value : walk.value_of(name); };
    if (name == "--credentials")
        options.credentials = value();
    else if (name == "--api")
        options.api_root = checked_api_root(value());
    else if (name == "--out")
        options.out_dir = value();
    else if (name == "--watch")
        options.watch = value();
    else if (name == "--format")
        options.formats = parse_formats(value());
    else if (name == "--library")
        options.library = value();
    else if (name == "--no-library" && !option.value)
        options.library.reset();
    else if (name == "--list") {
        set_task(options, CliTask::list);
        // --list takes its query only after '='. In "--list word", the word is left as a file, and
        // check_task later makes it the query.
        options.query = option.value.value_or("");
    } else if (name == "--show") {
        set_task(options, CliTask::show);
        options.job_id = parse_job_id(name, value());
    } else if (name == "--resume") {
        set_task(options, CliTask::resume);
        options.job_id = parse_job_id(name, value());
    } else if (name == "--max-line")
        options.subtitles.max_line = parse_count(name, value(), most_line_chars);
    else if (name == "--max-lines")
        options.subtitles.max_lines = parse_count(name, value(), most_cue_lines);
    else if (name == "--max-cue")
        options.subtitles.max_cue_ms = parse_seconds(name, value());
    else if (name == "--corrections")
        options.corrections = value();
    else if (name == "--jobs" || name == "-j")
        options.jobs = parse_jobs(value());
    else if (!take_flag(options, name))
        throw UsageError(name == "-" ? std::string("'-' is no file here") + dash_hint
                                     : "unknown option " + name + dash_hint);
    else if (option.value)
        throw UsageError(name + " takes no value");
}

// The library's errands take no files; a list's one word is its query.
void check_task(CliOptions& options) {
    // --watch rules out files, the library tasks and --again, and needs a non-empty --out.
    if (options.watch) {
        if (options.task != CliTask::transcribe)
            throw UsageError("--watch goes without --list, --show and --resume");
        if (!options.files.empty())
            throw UsageError("--watch takes no files: it transcribes those in its folder");
        if (!options.out_dir)
            throw UsageError("--watch wants --out, the folder its transcripts go to");
        if (options.watch->empty())
            throw UsageError("--watch wants a folder");
        if (options.again)
            throw UsageError("--again goes with audio files, not --watch");
        return;
    }
    if (options.task == CliTask::transcribe) {
        if (options.files.empty())
            throw UsageError("no audio file given");
        return;
    }
    if (!options.library)
        throw UsageError("--list, --show and --resume read the library; --no-library has none");
    if (options.again)
        throw UsageError("--again goes with audio files");
    // A --list given one word and no '=' query takes that word as its query.
    if (options.task == CliTask::list && options.files.size() == 1 && options.query.empty()) {
        options.query = options.files.front();
        options.files.clear();
    }
    // Duplicate ids are dropped, and the first-given order is kept.
    if (options.task == CliTask::show) {
        // --show ID...: the words after it are more jobs, written together into --out.
        options.job_ids = {options.job_id};
        for (const std::string& word : options.files) {
            const long long id = parse_job_id("--show", word);
            if (std::find(options.job_ids.begin(), options.job_ids.end(), id) ==
                options.job_ids.end())
                options.job_ids.push_back(id);
        }
        options.files.clear();
        if (options.job_ids.size() > 1 && !options.out_dir)
            throw UsageError("several jobs go with --out: each is a file of its own");
    }
    // Any words still left are an error. For --resume, every word is.
    if (!options.files.empty())
        throw UsageError(std::string(options.task == CliTask::list ? "--list takes one query"
                                                                   : "--show and --resume take "
                                                                     "a job id") +
                         ", not files");
}

void check_complete(CliOptions& options) {
    // --help and --version skip every combination check.
    if (options.help || options.version)
        return;
    check_task(options);
    if (options.formats.size() > 1 && !options.out_dir)
        throw UsageError("several formats go with --out: each is a file of its own");
    // Several formats already required --out above, so this check covers a lone docx.
    if (options.formats.front() == OutputFormat::docx && !options.out_dir)
        throw UsageError("docx is a file of its own: it goes with --out");
    if (options.api_root.empty())
        throw UsageError("--api wants an API root such as http://127.0.0.1:8765/api");
    if (options.out_dir && options.out_dir->empty())
        throw UsageError("--out wants a folder");
    if (options.force && !options.out_dir)
        throw UsageError("--force only goes with --out");
}

} // namespace

const char* format_extension(OutputFormat format) {
    // A linear scan of the map. "txt" is returned when nothing matches. The pointer points into
    // the static map, so it stays valid.
    for (const auto& [name, value] : format_names)
        if (value == format)
            return name.c_str();
    return "txt";
}

CliOptions parse_cli_options(const std::vector<std::string>& arguments) {
    CliOptions options;
    // Defaults are set before parsing, so options given can replace them.
    options.credentials = credential_file_name;
    options.api_root = lfasr_host;
    ArgumentWalk walk(arguments);
    bool options_ended = false;
    while (walk.more()) {
        const std::string& argument = walk.next();
        // An empty argument counts as a file, as does anything after "--".
        if (options_ended || argument.empty() || argument[0] != '-')
            options.files.push_back(argument);
        else if (argument == "--")
            options_ended = true;
        else
            take_option(options, walk, argument);
    }
    // Run once after every argument is read, since the combination checks need them all.
    check_complete(options);
    return options;
}

std::string help_text() {
    // The default API root and the --jobs limit are built from the same constants the parser uses,
    // so the help text matches them.
    return std::string("Usage: ruvasto-cli [OPTIONS] FILE...\n"
                       "       ruvasto-cli --watch DIR --out OUTDIR [OPTIONS]\n"
                       "       ruvasto-cli --list [QUERY] | --show ID... | --resume ID [OPTIONS]\n"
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
           "      --watch DIR         transcribe every recording in DIR (not its subfolders)\n"
           "                          once, those there and those that arrive, into --out,\n"
           "                          until SIGTERM or SIGINT; a file changed later is\n"
           "                          transcribed again and its outputs replaced\n"
           "      --format FORMAT     txt (the default: a sentence a line), srt or vtt\n"
           "                          (subtitles from the timed sentences), json, docx or md\n"
           "                          (a document, a paragraph a speaker's turn); with --out\n"
           "                          a list such as txt,srt writes each from one transcription\n"
           "      --max-line N        subtitles: at most N characters a line (default 42 for\n"
           "                          Latin script, 16 for Chinese)\n"
           "      --max-lines N       subtitles: at most N lines a cue (default 2)\n"
           "      --max-cue SECONDS   subtitles: a cue shows at most this long (default 7)\n"
           "      --corrections FILE  make the corrections in FILE (wrong<TAB>right a line,\n"
           "                          UTF-8) in this run's outputs, in every format\n"
           "      --library FILE      keep every job in FILE (default: ruvasto.db in the\n"
           "                          working folder, where the desktop program keeps it)\n"
           "      --no-library        keep nothing, take nothing up\n"
           "      --again             transcribe anew a file the library has a result for\n"
           "      --list [QUERY]      list the library's jobs, newest first: id, date, file,\n"
           "                          outcome, length; with QUERY only those whose text or\n"
           "                          file name holds it\n"
           "      --show ID...        write the results of jobs ID, as files' would be; several\n"
           "                          go with --out\n"
           "      --resume ID         take job ID up again: poll its task where the service\n"
           "                          still has it, else transcribe its file anew\n"
           "  -j, --jobs N            transcribe up to N files at once (default 1, at most " +
           std::to_string(most_jobs) +
           ")\n"
           "  -q, --quiet             print errors only\n"
           "  -v, --verbose           also print the service calls' log lines\n"
           "  -h, --help              show this help and end\n"
           "  -V, --version           show the version and end\n"
           "      --                  end the options: every argument after it is a file,\n"
           "                          taken whole (put it before a wildcard such as *.mp3)\n"
           "\n"
           "A file given again whose size and modification time are as before is taken up\n"
           "where it stopped, or, when it completed, written from the library without a call.\n"
           "Each output in --out is written as soon as its job ends.\n"
           "\n"
           "Exit status: 0 when every file completed, 1 when some failed or a job id is\n"
           "unknown, 2 for a wrong command line, unusable credentials or an --out folder that\n"
           "cannot be written, 130 when interrupted: every finished output is written first,\n"
           "and the task ids of unfinished files are named on standard error. --watch ends\n"
           "with 0 on SIGTERM or SIGINT, once every finished output is written.\n";
}

std::string version_text() {
    // RUVASTO_VERSION must be defined when this file is built.
    return std::string("ruvasto-cli ") + RUVASTO_VERSION + "\n";
}
