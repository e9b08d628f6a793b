// Uploads one file through the client to a task and reports the rate and peak memory.
// Usage: upload_driver API_ROOT FILE
#include "transer_api.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sys/resource.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: upload_driver API_ROOT FILE\n";
        return 2;
    }
    try {
        RequestApi api("bench", "bench-key", argv[2], argv[1], [](std::chrono::seconds) {});
        // Measured with an observer, as the program runs it.
        long long reports = 0;
        api.set_observer([&reports](const TransferProgress&) { ++reports; });
        const auto start = std::chrono::steady_clock::now();
        api.upload_request("bench-task", argv[2]);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double mib =
            static_cast<double>(std::filesystem::file_size(argv[2])) / (1024.0 * 1024.0);
        // Machine-readable last line for the benchmark script.
        std::cerr << "seconds " << elapsed.count() << " mib " << mib << " peak_rss_kib "
                  << usage.ru_maxrss << " reports " << reports << "\n";
    } catch (const std::exception& error) {
        std::cerr << "upload failed: " << error.what() << "\n";
        return 1;
    }
}
