#pragma once

#include "temp_folder.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// What a finished run of the program left.
struct CliRun {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Where the program's standard error goes; with both_on_terminal, standard
// output shares the terminal too.
enum class ErrorStream { file, terminal, both_on_terminal };

// The program ruvasto-cli started in a working folder, its standard output and
// error caught in files of their own outside that folder, or its standard
// error on a pseudo-terminal of its own; killed if still running when this goes away.
class CliProcess {
  public:
    CliProcess(const std::vector<std::string>& arguments, const std::filesystem::path& working_dir,
               ErrorStream error_stream = ErrorStream::file);
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;
    ~CliProcess();

    void interrupt();
    void send(int signal);
    // Waits for the end; a run that outlasts `patience` is killed and reported as such.
    CliRun wait(std::chrono::seconds patience = std::chrono::seconds(60));

    // Columns of the pseudo-terminal.
    static constexpr int terminal_width = 60;

  private:
    std::string open_terminal();

    TempFolder capture_dir_;
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string terminal_text_;
    std::thread terminal_reader_;
};

CliRun run_cli(const std::vector<std::string>& arguments, const std::filesystem::path& working_dir);

// Whether `text` holds `piece`, for readable assertions.
bool contains(const std::string& text, const std::string& piece);
