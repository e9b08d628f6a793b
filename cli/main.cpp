/*
 * Runs the command-line program. main parses the arguments and prints help or version text if
 * asked; otherwise run reads the corrections list and picks listing, showing, watching a folder or
 * transcribing. Transcribing and watching first need usable credentials, then open the job library
 * through run_library, which may go on without it. Transcribing also builds the output folder and
 * the progress display and hands them to a Batch. Messages reach standard error through say, and
 * main turns a UsageError or LibraryRefused into exit_usage and any other exception into
 * exit_some_failed.
 */
#include "batch.h"
#include "cli_options.h"
#include "console_log.h"
#include "corrections.h"
#include "credential_file.h"
#include "folder_watch.h"
#include "interrupt_watch.h"
#include "large_buffers.h"
#include "library_errands.h"
#include "library_file.h"
#include "output_folder.h"
#include "progress_display.h"
#include "terminal_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace {

// The whole line, program name included, goes through for_terminal, so a line feed or control byte
// in service text can neither split the line nor move the cursor.
void say(const std::string& text) {
    const std::string line =
        for_terminal(std::string(program_name) + ": " + text, TerminalText::line);
    std::fputs((line + "\n").c_str(), stderr);
}

// --quiet wins over everything else. Live redrawing needs standard error to be a terminal that
// understands cursor moves, so a pipe, a file or TERM=dumb gets plain lines.
ProgressMode progress_mode(const CliOptions& options) {
    if (options.quiet)
        return ProgressMode::quiet;
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    return ::isatty(STDERR_FILENO) && !dumb ? ProgressMode::live : ProgressMode::lines;
}

// Why the credential file gives nothing to sign with, in the words of the person who keeps it.
std::string credential_problem(const CredentialRead& read) {
    switch (read.problem) {
    case CredentialRead::Problem::missing:
        return "the file is not there; save the app id and secret key in the desktop program, "
               "or name another file with --credentials";
    case CredentialRead::Problem::unreadable:
        return "the file cannot be read (" + read.detail + ")";
    case CredentialRead::Problem::not_credentials:
        return "it must be a JSON object with the texts \"appid\" and \"appsecret\"";
    default:
        return "its \"appid\" or \"appsecret\" is empty";
    }
}

std::optional<Credentials> usable_credentials(const CliOptions& options) {
    CredentialRead read = read_credentials(options.credentials);
    // Anything short of both texts being set counts as unusable, whatever problem read_credentials
    // reports; credential_problem then words the cause, and its default case covers every other
    // problem value.
    if (read.credentials.appid.empty() || read.credentials.appsecret.empty()) {
        say("no usable credentials in " + options.credentials.string() + ": " +
            credential_problem(read));
        return std::nullopt;
    }
    return std::move(read.credentials);
}

// The library a batch or a watcher keeps its jobs in, or none when it cannot be opened: said,
// with `without_it`, what the run then loses. A refused library is no such trouble: it
// ends the run, as do all troubles of a resume.
std::unique_ptr<JobLibrary> run_library(const CliOptions& options, const std::string& without_it) {
    try {
        // A new library file is made only when the task is transcribe, since a resume needs its
        // job to be stored already.
        return open_cli_library(options, options.task == CliTask::transcribe, say);
    } catch (const LibraryRefused&) {
        throw;
    } catch (const std::exception& error) {
        // A resume without its library has no job to resume, so its open failure reaches main as
        // an exception instead of being said and passed over.
        if (options.task == CliTask::resume)
            throw;
        say("the job library " + options.library->string() + " cannot be opened (" + error.what() +
            "); " + without_it);
        return nullptr;
    }
}

int transcribe(CliOptions options) {
    const std::optional<Credentials> credentials = usable_credentials(options);
    if (!credentials)
        return exit_usage;
    const std::unique_ptr<JobLibrary> library = run_library(options, "this run keeps no jobs");
    std::optional<long long> resume_id;
    // A resume replaces the file list with the job's one stored path, so the output folder and the
    // display take their names from the library, not from the command line.
    if (options.task == CliTask::resume) {
        const std::optional<StoredJob> job =
            library ? library->job(options.job_id) : std::optional<StoredJob>();
        // A missing library and an unknown id are told alike and give exit_some_failed, not a
        // usage error.
        if (!job) {
            say("no job " + std::to_string(options.job_id) + " in " + options.library->string());
            return exit_some_failed;
        }
        options.files = {job->path};
        resume_id = options.job_id;
    }
    std::optional<OutputFolder> folder;
    if (options.out_dir)
        folder.emplace(*options.out_dir, options.formats, options.force, options.files);
    ProgressDisplay display(progress_mode(options), options.files);
    // With --verbose, log lines go through display.error, so they are written above the live block
    // rather than into it.
    if (options.verbose)
        redirect_log([&display](std::string_view line) { display.error(line); });
    else
        redirect_log({});
    Batch batch(options, *credentials, std::move(folder), display, library.get(), resume_id);
    // The handler takes the display's lock so no job thread writes partway through. It records
    // what finished, lists what did not, and leaves with _exit, which skips destructors and atexit
    // handlers.
    watch_interrupts([&] {
        // Ends inside, so that nothing is written after these lines.
        display.exclusive([&] {
            batch.write_finished();
            say("interrupted");
            for (const std::string& line : batch.unfinished_lines())
                std::fputs((for_terminal(line, TerminalText::line) + "\n").c_str(), stderr);
            std::fflush(stderr);
            ::_exit(exit_interrupted);
        });
    });
    const int status = batch.run();
    // Interrupts are ignored from here on, and the log target that captures display is dropped, so
    // neither can reach display or batch after this function returns.
    ignore_interrupts();
    redirect_log({});
    return status;
}

// --watch: the batch's credentials and library, for as long as it runs.
int watch(const CliOptions& options) {
    hold_interrupts(true);
    const WatchTimings timings = watch_timings(std::getenv("RUVASTO_CLI_WATCH_TIMINGS"));
    std::error_code error;
    // The watched folder must exist before credentials are checked. A missing --out folder is
    // made, one level only, since create_directory makes no parents.
    if (!std::filesystem::is_directory(*options.watch, error))
        throw UsageError("--watch " + options.watch->string() + " is not a folder");
    // The unit's transcripts folder is made at the first start.
    if (!std::filesystem::exists(*options.out_dir, error))
        std::filesystem::create_directory(*options.out_dir, error);
    const std::optional<Credentials> credentials = usable_credentials(options);
    if (!credentials)
        return exit_usage;
    const std::unique_ptr<JobLibrary> library =
        run_library(options, "this run keeps no jobs, and files done before are done again");
    if (options.verbose)
        redirect_log([](std::string_view line) {
            std::fputs((for_terminal(line, TerminalText::line) + "\n").c_str(), stderr);
        });
    else
        redirect_log({});
    return watch_folder(options, *credentials, library.get(), timings);
}

int list_jobs(const CliOptions& options) {
    // A missing library lists nothing and still succeeds; the exit status then reports only
    // whether standard output took the lines.
    const std::unique_ptr<JobLibrary> library = open_cli_library(options, false, say);
    if (!library)
        return exit_completed;
    for (const std::string& line : job_lines(*library, options.query))
        std::fputs((line + "\n").c_str(), stdout);
    return std::fflush(stdout) == 0 ? exit_completed : exit_some_failed;
}

// The --corrections list read into the options; false (said) when it cannot be.
bool read_corrections(CliOptions& options) {
    if (!options.corrections)
        return true;
    try {
        std::ifstream in(*options.corrections, std::ios::binary);
        // The buffer is one byte larger than a list may hold. A file that fits ends the read with
        // eof set, while a file of the limit plus one or more bytes fills the buffer and leaves
        // eof unset.
        std::string text(most_corrections_bytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // An unopened stream or a read error is told apart from a file that is too long: only an
        // open, unbroken stream that stopped short of eof is too long.
        if (in.bad() || !in.eof() || !in.is_open()) {
            say("the corrections " + options.corrections->string() +
                (in.is_open() && !in.bad() ? " are more than a list holds" : " cannot be read"));
            return false;
        }
        // gcount is the number of bytes actually read, which for any accepted file is less than
        // the buffer's size.
        text.resize(static_cast<std::size_t>(in.gcount()));
        options.correction_list = parse_corrections(text);
        return true;
    } catch (const CorrectionsError& error) {
        say("the corrections " + options.corrections->string() + ", " + error.what());
        return false;
    }
}

int run(CliOptions options) {
    // Corrections are read before the task is chosen, so a bad list ends every task with
    // exit_usage.
    if (!read_corrections(options))
        return exit_usage;
    switch (options.task) {
    case CliTask::list:
        return list_jobs(options);
    case CliTask::show: {
        // When no library is open, show_job is handed a null pointer.
        const std::unique_ptr<JobLibrary> library = open_cli_library(options, false, say);
        return show_job(options, library.get(), say);
    }
    default:
        // Every other task transcribes, either the --watch folder or the named files.
        return options.watch ? watch(options) : transcribe(options);
    }
}

} // namespace

int main(int argc, char** argv) {
    map_large_buffers_apart();
    hold_interrupts();
    try {
        // argv[0] is left out, so parse_cli_options sees only the arguments.
        const CliOptions options = parse_cli_options({argv + 1, argv + argc});
        if (options.help) {
            std::fputs(help_text().c_str(), stdout);
            return exit_completed;
        }
        if (options.version) {
            std::fputs(version_text().c_str(), stdout);
            return exit_completed;
        }
        return run(options);
    } catch (const UsageError& error) {
        say(error.what());
        say("try 'ruvasto-cli --help'");
        return exit_usage;
    } catch (const LibraryRefused& refused) {
        say(refused.what());
        say("run with --no-library to transcribe without one");
        return exit_usage;
    } catch (const std::exception& error) {
        say(error.what());
        return exit_some_failed;
    }
}
