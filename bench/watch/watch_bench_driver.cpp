// Drops recordings into a folder that ruvasto-cli --watch watches, against the
// tests' fake service, and prints one line:
//   watch: N files → all out in X s, each sent once Y/N, watcher peak RSS Z MiB, idle CPU W % of a
//   core
// usage: watch_bench_driver RUVASTO_CLI WORK_DIR FILES JOBS IDLE_SECONDS
#include "credential_file.h"
#include "fake_lfasr.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The driver's own environment, handed whole to the spawned watcher, so the timings variable set
// with setenv below reaches the watcher too.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The longest main waits for every transcript after the drop; past it the loop gives up, the line
// says "(not all out)" and the exit status is 1.
constexpr auto patience = 300s;

// Returns the value of the first form field called `name` in the recorded body, or an empty string
// when there is none. The fake's /prepare reply and the per-file count of sends both key on
// "file_name".
std::string field(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : parse_form(request.body))
        if (key == name)
            return value;
    return "";
}

// The watcher's user and system time so far, in clock ticks.
long long cpu_ticks(pid_t pid) {
    // The command name in the stat line is in parentheses and may hold spaces, so the fields are
    // read from two characters past the last ')', where the state field begins.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // utime and stime are the 14th and 15th fields; the state, the 3rd, comes first here.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // The loop starts its count at 3, so the 12th token read is field 14 (utime) and the 13th
        // is field 15 (stime).
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

// VmHWM is the process's peak resident size in kB, so dividing by 1024 gives MiB: "VmHWM:   20480
// kB" gives 20.0. If no such line is found the result is 0.
double peak_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: watch_bench_driver RUVASTO_CLI WORK_DIR FILES JOBS IDLE_SECONDS\n",
                   stderr);
        return 2;
    }
    const std::string cli = argv[1];
    const fs::path work = argv[2];
    const int files = std::stoi(argv[3]);
    const std::string jobs = argv[4];
    const int idle_seconds = std::stoi(argv[5]);

    // The fake answers every endpoint the watcher calls. /prepare names its task after the file
    // sent, so each file gets a task of its own.
    FakeLfasr fake;
    fake.on("/prepare", [](const RecordedRequest& request) {
        return ok_reply("task-" + field(request, "file_name"));
    });
    fake.on("/upload", [](const RecordedRequest&) { return ok_reply(""); });
    fake.on("/merge", [](const RecordedRequest&) { return ok_reply(""); });
    fake.on("/getProgress", [](const RecordedRequest&) { return progress_reply(9); });
    fake.on("/getResult", [](const RecordedRequest&) { return result_reply({"Heard it."}); });

    // The watched folder holds its own output folder, and staging lies outside it, so files are
    // written where the watcher cannot see them half-made.
    const fs::path dir = work / "Recordings";
    const fs::path out = dir / "transcripts";
    const fs::path staging = work / "staging";
    fs::create_directories(dir);
    fs::create_directories(staging);
    save_credentials(work / "result.txt", {"bench-app", "bench-secret"});
    // Each recording is 4096 bytes of one letter that changes with the index, so neighbouring
    // files differ in content.
    for (int i = 0; i < files; ++i)
        std::ofstream(staging / ("take" + std::to_string(i) + ".wav"), std::ios::binary)
            << std::string(4096, static_cast<char>('a' + i % 26));

    ::setenv("RUVASTO_CLI_WATCH_TIMINGS", "settle=500,poll=200,grace=100,again=5000", 1);
    // setenv's last argument 1 replaces any value already set. The variable reaches the watcher
    // because the spawn passes environ.
    const std::string api = fake.api_root();
    std::vector<std::string> arguments = {cli,     "--api",      api,      "--watch", dir.string(),
                                          "--out", out.string(), "--jobs", jobs,      "--quiet"};
    std::vector<char*> argv_out;
    for (std::string& argument : arguments)
        argv_out.push_back(argument.data());
    argv_out.push_back(nullptr);
    // The watcher takes the current directory at spawn, so it starts in `work`, where result.txt
    // was saved, which is the credentials' default place. The driver's own directory is then
    // restored.
    const std::string old_dir = fs::current_path();
    fs::current_path(work);
    pid_t watcher = -1;
    if (posix_spawn(&watcher, cli.c_str(), nullptr, nullptr, argv_out.data(), environ) != 0) {
        std::fputs("watch_bench_driver: cannot start ruvasto-cli\n", stderr);
        return 1;
    }
    fs::current_path(old_dir);
    // Polls every 20 ms until the watcher has made the output folder, then waits half a second
    // more before any file is dropped.
    while (!fs::is_directory(out))
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);

    // The clock starts just before the drop. Each file is moved in from staging by rename rather
    // than written in place.
    const auto dropped = std::chrono::steady_clock::now();
    for (int i = 0; i < files; ++i) {
        const std::string name = "take" + std::to_string(i) + ".wav";
        fs::rename(staging / name, dir / name);
    }
    int out_count = 0;
    // Every 20 ms this recounts the transcripts present. out_count keeps the last count, so a
    // timeout can be told from success below.
    while (std::chrono::steady_clock::now() - dropped < patience) {
        out_count = 0;
        for (int i = 0; i < files; ++i)
            out_count += fs::exists(out / ("take" + std::to_string(i) + ".txt")) ? 1 : 0;
        if (out_count == files)
            break;
        std::this_thread::sleep_for(20ms);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();

    // Idle: nothing arrives, so the watcher should sleep on its events.
    std::this_thread::sleep_for(1s);
    const long long before = cpu_ticks(watcher);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long long after = cpu_ticks(watcher);
    const double idle_percent = 100.0 * static_cast<double>(after - before) /
                                static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_seconds;
    // Read before the kill, while the watcher's /proc entry still exists.
    const double peak = peak_mib(watcher);

    // Counts /prepare calls per file name. A file counts as sent once only when exactly one call
    // named it; zero calls and two calls both miss.
    std::map<std::string, int> sent;
    for (const RecordedRequest& request : fake.requests_to("/prepare"))
        ++sent[field(request, "file_name")];
    int once = 0;
    for (int i = 0; i < files; ++i)
        once += sent["take" + std::to_string(i) + ".wav"] == 1 ? 1 : 0;

    ::kill(watcher, SIGTERM);
    // waitpid reaps the watcher after SIGTERM, so the driver ends only once the watcher has.
    int status = 0;
    ::waitpid(watcher, &status, 0);

    std::printf(
        "watch: %d files → all out in %.1f s%s, each sent once %d/%d, watcher peak RSS %.1f "
        "MiB, idle CPU %.2f %% of a core\n",
        files, seconds, out_count == files ? "" : " (not all out)", once, files, peak,
        idle_percent);
    // Succeeds only when every transcript appeared and each file was prepared exactly once.
    return out_count == files && once == files ? 0 : 1;
}
