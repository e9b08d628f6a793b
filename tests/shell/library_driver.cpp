// The program's bridge without its window, on the same job library: takes up
// what the last run left, then, given audio files, transcribes one or queues
// several. Ends when every job has ended, so a test can kill it at any step
// and start it again.
//   shell_library_driver FOLDER API_ROOT [AUDIO | --enqueue AUDIO...]
#include "api.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tasks on threads of their own, spawned from any thread, joined to the last.
class Tasks {
  public:
    void spawn(std::function<void()> task) {
        const std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back(std::move(task));
    }
    void join_all() {
        for (;;) {
            std::thread next;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (threads_.empty())
                    return;
                next = std::move(threads_.back());
                threads_.pop_back();
            }
            next.join();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FOLDER API_ROOT [AUDIO | --enqueue AUDIO...]\n", argv[0]);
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
    Tasks tasks;
    api.pick_up_interrupted([&tasks](std::function<void()> task) { tasks.spawn(std::move(task)); });
    if (argc > 3 && std::strcmp(argv[3], "--enqueue") == 0)
        api.enqueue(nlohmann::json(std::vector<std::string>(argv + 4, argv + argc)).dump());
    else if (argc > 3)
        api.start_transfer(argv[3]);
    tasks.join_all();
    return 0;
}
