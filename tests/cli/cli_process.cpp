/*
 * Starts the command-line program as a child through posix_spawn, with standard input from
 * /dev/null and its output sent to files in a capture folder or to a pseudo-terminal it opens,
 * then collects what the run left. In the terminal modes a reader thread drains the master side
 * into terminal_text_ until the child's end closes the other side; wait joins that thread before
 * it reads the text. The destructor kills and reaps a child that wait never saw end.
 */
#include "cli_process.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds wait_step{20};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's own environment; on the pseudo-terminal, a terminal type that
// has the cursor movements, whatever the test itself runs under.
std::vector<std::string> environment(ErrorStream error_stream) {
    // Every inherited TERM= entry is left out, so with ErrorStream::file the program sees no
    // terminal type at all.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        if (std::string_view(*variable).rfind("TERM=", 0) != 0)
            variables.emplace_back(*variable);
    if (error_stream != ErrorStream::file)
        variables.emplace_back("TERM=xterm");
    return variables;
}

// A normal exit gives its code; a signal gives 128 plus its number, e.g. SIGINT (2) gives 130 and
// SIGKILL (9) gives 137.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return 128 + WTERMSIG(wait_status);
}

} // namespace

CliProcess::CliProcess(const std::vector<std::string>& arguments, const fs::path& working_dir,
                       ErrorStream error_stream) {
    std::vector<std::string> args = {RUVASTO_CLI_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // argv points into the strings of args, which must outlive posix_spawn; the list ends with the
    // null pointer execve expects.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const bool on_terminal = error_stream != ErrorStream::file;
    // On a terminal, err is the pseudo-terminal's device name; otherwise a file in the capture
    // folder, outside working_dir.
    const std::string err = on_terminal ? open_terminal() : (capture_dir_ / "err").string();
    const std::string out =
        error_stream == ErrorStream::both_on_terminal ? err : (capture_dir_ / "out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so any read by the program sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // When standard output shares the terminal device it is opened without O_CREAT and O_TRUNC,
    // the device being there already; the capture files are created empty with mode 0600.
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, out.c_str(),
        on_terminal && out == err ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    // A test binary may run with SIGINT ignored or blocked; the program must see it as a user
    // would.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // An empty mask unblocks every signal and SIGINT goes back to its default action; the flags
    // are what make posix_spawn apply both.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &interrupt);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> variables = environment(error_stream);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + args[0]);
    // Only the terminal modes have a reader; it alone writes terminal_text_, which wait reads only
    // after joining it.
    if (terminal_ >= 0)
        terminal_reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t got = 0;
            // Ends with an error once the program's end has closed the other side.
            while ((got = ::read(terminal_, buffer, sizeof buffer)) > 0)
                terminal_text_.append(buffer, static_cast<std::size_t>(got));
        });
}

std::string CliProcess::open_terminal() {
    // O_NOCTTY keeps the test from taking this terminal as its controlling terminal; O_CLOEXEC
    // keeps the master out of the child, which opens the other side by name.
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    const std::string name = ptsname(terminal_);
    // The size is kept by the terminal, so the other side must be open while it is set.
    const int other_side = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = terminal_width;
    ::ioctl(other_side, TIOCSWINSZ, &size);
    termios modes{};
    ::tcgetattr(other_side, &modes);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST); // line ends as written
    ::tcsetattr(other_side, TCSANOW, &modes);
    ::close(other_side);
    return name;
}

// wait sets pid_ to -1, so only a child never waited for is killed and reaped here; the reader's
// read ends once the child is gone, which lets the join below return.
CliProcess::~CliProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (terminal_reader_.joinable())
        terminal_reader_.join();
    if (terminal_ >= 0)
        ::close(terminal_);
}

void CliProcess::interrupt() {
    send(SIGINT);
}

void CliProcess::send(int signal) {
    kill(pid_, signal);
}

CliRun CliProcess::wait(std::chrono::seconds patience) {
    // A non-blocking waitpid every wait_step; past the deadline the child is killed and reaped, so
    // such a run reports 137.
    const auto until = std::chrono::steady_clock::now() + patience;
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(wait_step);
    }
    pid_ = -1;
    if (terminal_reader_.joinable())
        terminal_reader_.join();
    // With both_on_terminal no out file exists, so out comes back empty and everything the program
    // wrote is in err.
    return {status_of(wait_status), file_text(capture_dir_ / "out"),
            terminal_ >= 0 ? terminal_text_ : file_text(capture_dir_ / "err")};
}

CliRun run_cli(const std::vector<std::string>& arguments, const fs::path& working_dir) {
    CliProcess process(arguments, working_dir);
    return process.wait();
}

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}
