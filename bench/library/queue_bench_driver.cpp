// A queue of many files through the bridge, on a library on disk.
//   queue_bench_driver FOLDER FILES
// Prints one line:
//   queue of FILES files: enqueue X ms, page list Y ms
// X: one enqueue call with every path (each file looked at, one commit);
// Y: the page's list of the first 50 jobs still waiting. Medians.
#include "api.h"
#include "bench_timing.h"
#include "credential_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

constexpr int enqueue_runs = 5;
constexpr int list_runs = 31;

// A folder with credentials and `count` small audio files; gives their paths as JSON text.
std::string prepare(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    save_credentials(folder / "result.txt", {"app-bench", "secret-bench"});
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const auto file = folder / ("interview-" + std::to_string(i) + ".wav");
        std::ofstream(file, std::ios::binary) << std::string(4096, 'a');
        paths.push_back(file.string());
    }
    return paths.dump();
}

// A bridge whose queue is never served, so that every job stays waiting.
std::unique_ptr<API> waiting_bridge(const std::filesystem::path& folder) {
    return std::make_unique<API>(
        folder / "result.txt", [](const std::string&) {},
        [] { return std::optional<std::string>(); });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER FILES\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int files = std::stoi(argv[2]);

    std::vector<double> enqueue_times;
    std::unique_ptr<API> api;
    for (int run = 0; run < enqueue_runs; ++run) {
        const auto run_folder = folder / ("run-" + std::to_string(run));
        const std::string paths = prepare(run_folder, files);
        api = waiting_bridge(run_folder);
        enqueue_times.push_back(milliseconds_of([&] { api->enqueue(paths); }));
    }
    std::vector<double> list_times;
    for (int run = 0; run < list_runs; ++run)
        list_times.push_back(milliseconds_of([&] { api->queue_list("0", "50"); }));
    if (nlohmann::json::parse(api->queue_list("0", "1"))["total"] != files) {
        std::fprintf(stderr, "the queue lost jobs\n");
        return 1;
    }
    std::printf("queue of %d files: enqueue %.1f ms, page list %.2f ms\n", files,
                median(enqueue_times), median(list_times));
    return 0;
}
