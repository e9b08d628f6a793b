#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// What a finished run of the program left.
struct CliRun {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// The program ruvasto-cli started in a working folder, its standard output and
// error caught in files of their own outside that folder; killed if still
// running when this goes away.
class CliProcess {
  public:
    CliProcess(const std::vector<std::string>& arguments, const std::filesystem::path& working_dir);
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;
    ~CliProcess();

    void interrupt();
    // Waits for the end; a run that outlasts `patience` is killed and reported as such.
    CliRun wait(std::chrono::seconds patience = std::chrono::seconds(60));

  private:
    std::filesystem::path capture_dir_;
    pid_t pid_ = -1;
};

CliRun run_cli(const std::vector<std::string>& arguments, const std::filesystem::path& working_dir);

// Whether `text` holds `piece`, for readable assertions.
bool contains(const std::string& text, const std::string& piece);
