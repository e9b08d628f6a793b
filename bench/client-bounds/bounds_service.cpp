// A hostile stand-in for the service, for the client bounds benchmark. Prints
// "port N" and answers until it is stopped.
// Usage:
//   bounds_service deep              a prepare reply nested 100,000 levels deep
//   bounds_service large SENTENCES   whole jobs whose result text is just under 16 MiB
#include "client_limits.h"
#include "fake_lfasr.h"

#include <iostream>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t deep_levels = 100000;
// Chinese, as the service's transcripts are: three bytes a character.
constexpr const char* syllable = "转";

std::vector<std::string> sentences_of_just_under_limit(std::size_t count) {
    const std::size_t syllable_bytes = std::string(syllable).size();
    const std::size_t per_sentence = (largest_result_text - 1) / count / syllable_bytes;
    std::string text;
    for (std::size_t i = 0; i < per_sentence; ++i)
        text += syllable;
    return std::vector<std::string>(count, text);
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    FakeLfasr service;
    if (mode == "deep") {
        service.script_whole_job("task-deep", 0, {"x"});
        service.script("/prepare", {ok_reply_with("task-deep", nested_arrays(deep_levels))});
    } else if (mode == "large" && argc > 2) {
        service.script_whole_job("task-large", 0, {});
        service.script("/getResult",
                       {result_reply(sentences_of_just_under_limit(std::stoul(argv[2])))});
    } else {
        std::cerr << "usage: bounds_service deep | large SENTENCES\n";
        return 2;
    }
    std::cout << "port " << service.port() << std::endl;
    while (true)
        ::pause();
}
