#include "batch.h"
#include "cli_options.h"
#include "console_log.h"
#include "credential_file.h"
#include "interrupt_watch.h"
#include "output_folder.h"
#include "progress_display.h"
#include "terminal_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void say(const std::string& text) {
    const std::string line =
        for_terminal(std::string(program_name) + ": " + text, TerminalText::line);
    std::fputs((line + "\n").c_str(), stderr);
}

ProgressMode progress_mode(const CliOptions& options) {
    if (options.quiet)
        return ProgressMode::quiet;
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    return ::isatty(STDERR_FILENO) && !dumb ? ProgressMode::live : ProgressMode::lines;
}

std::optional<Credentials> usable_credentials(const CliOptions& options) {
    Credentials credentials = load_credentials(options.credentials);
    if (credentials.appid.empty() || credentials.appsecret.empty()) {
        say("no usable credentials in " + options.credentials.string() +
            ": it must be a JSON object with the texts \"appid\" and \"appsecret\"");
        return std::nullopt;
    }
    return credentials;
}

int run(const CliOptions& options) {
    const std::optional<Credentials> credentials = usable_credentials(options);
    if (!credentials)
        return exit_usage;
    std::optional<OutputFolder> folder;
    if (options.out_dir)
        folder.emplace(*options.out_dir, options.format, options.force, options.files);
    ProgressDisplay display(progress_mode(options), options.files);
    if (options.verbose)
        redirect_log([&display](std::string_view line) { display.error(line); });
    else
        redirect_log({});
    Batch batch(options, *credentials, std::move(folder), display);
    watch_interrupts([&] {
        // Ends inside, so that nothing is written after these lines.
        display.exclusive([&] {
            say("interrupted");
            for (const std::string& line : batch.unfinished_lines())
                std::fputs((for_terminal(line, TerminalText::line) + "\n").c_str(), stderr);
            std::fflush(stderr);
            ::_exit(exit_interrupted);
        });
    });
    const int status = batch.run();
    ignore_interrupts();
    redirect_log({});
    return status;
}

} // namespace

int main(int argc, char** argv) {
    hold_interrupts();
    try {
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
    } catch (const std::exception& error) {
        say(error.what());
        return exit_some_failed;
    }
}
