// A library holding one job whose text is MiB mebibytes long, as
// bench/run-library lists it: argument 1 the library file, 2 the size.
#include "job_library.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: big_row_bench_driver LIBRARY MIB\n";
        return 2;
    }
    constexpr std::size_t mebibyte = std::size_t{1024} * 1024;
    const std::size_t size = std::strtoull(argv[2], nullptr, 10) * mebibyte;
    JobLibrary library(argv[1]);
    const long long id = library.create_job("/bench/long.wav", FileSnapshot{1, 1}, 1);
    // Chinese and Latin text, as a long meeting gives.
    const std::string piece = "今天的会议讨论了预算 and the schedule. ";
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size)
        text += piece;
    library.journal_end(id, StoredOutcome::completed, FailureCause::none, &text, {}, 2);
    return 0;
}
