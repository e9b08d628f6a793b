// The program's bridge without its window, on the same job library: takes up
// what the last run left, then, given an audio file, transcribes it. Ends when
// every job has ended, so a test can kill it at any step and start it again.
//   shell_library_driver FOLDER API_ROOT [AUDIO]
#include "api.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FOLDER API_ROOT [AUDIO]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::string api_root = argv[2];
    // The polls come quickly here; what is journaled per poll is the same.
    static constexpr std::chrono::milliseconds poll_pause{50};
    API api(
        folder / "result.txt", [](const std::string&) {},
        [] { return std::optional<std::string>(); },
        [&api_root](std::string appid, std::string secret, std::string path) {
            return RequestApi(
                std::move(appid), std::move(secret), std::move(path), api_root,
                [](std::chrono::seconds) { std::this_thread::sleep_for(poll_pause); });
        });
    std::vector<std::thread> taken_up;
    api.pick_up_interrupted(
        [&taken_up](std::function<void()> task) { taken_up.emplace_back(std::move(task)); });
    if (argc > 3)
        api.start_transfer(argv[3]);
    for (std::thread& job : taken_up)
        job.join();
    return 0;
}
