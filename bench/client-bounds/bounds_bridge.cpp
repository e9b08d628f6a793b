// The window's bridge without its window, for the client bounds benchmark:
// jobs through the API object, each result fetched by the page's two calls
// through the message router. Prints "cause C peak_kib K" after the jobs.
// Usage: bounds_bridge API_ROOT AUDIO_FILE JOBS
#include "api.h"
#include "console_log.h"
#include "credential_file.h"
#include "large_buffers.h"
#include "message_router.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    map_large_buffers_apart(); // as the window's main does
    if (argc != 4) {
        std::cerr << "usage: bounds_bridge API_ROOT AUDIO_FILE JOBS\n";
        return 2;
    }
    const std::string root = argv[1];
    const std::string audio = argv[2];
    const int jobs = std::stoi(argv[3]);
    const std::filesystem::path credentials =
        std::filesystem::path(audio).parent_path() / "result.txt";
    save_credentials(credentials, {"bench-app", "bench-secret"});
    // The log lines would go to a journal or a log file; here nowhere.
    std::freopen("/dev/null", "w", stdout);

    std::size_t largest_statement = 0;
    const RunStatement page = [&largest_statement](const std::string& statement) {
        largest_statement = std::max(largest_statement, statement.size());
    };
    API api(
        credentials, page, [] { return std::nullopt; },
        [root](std::string appid, std::string secret, std::string path) {
            return RequestApi(std::move(appid), std::move(secret), std::move(path), root,
                              [](std::chrono::seconds) {});
        });
    const MessageRouter router(api, page, [](std::function<void()> task) { task(); });
    for (int job = 1; job <= jobs; ++job) {
        api.start_transfer(audio);
        router.route(R"({"id":1,"name":"return_data","args":[]})");
        // The library may hold jobs of other runs: this one's id is the newest.
        const nlohmann::json newest = nlohmann::json::parse(api.transfer_status())["jobs"][0];
        router.route(R"({"id":2,"name":"transfer_result","args":[")" +
                     std::to_string(newest["id"].get<long long>()) + R"("]})");
    }
    const nlohmann::json status = nlohmann::json::parse(api.transfer_status());
    const nlohmann::json& cause = status["jobs"][0]["cause"];
    std::cerr << "cause " << (cause.is_string() ? cause.get<std::string>() : "none") << " peak_kib "
              << peak_kib() << " statement_bytes " << largest_statement << "\n";
    return 0;
}
