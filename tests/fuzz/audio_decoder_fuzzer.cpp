// Feeds arbitrary bytes to the decoder as an uploaded file. Build with
// -DRUVASTO_FUZZ=ON and clang; findings worth keeping go to
// tests/fixtures/hostile-audio, named for their err_no, where a normal test
// replays them. More audio than the file can hold counts as a finding.
#include "audio_decoder.h"
#include "temp_folder.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

using namespace ruvasto_service;

namespace {

void write_input(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write the fuzzer's input file");
    std::fwrite(data, 1, size, out);
    std::fclose(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One input file per run, rewritten for each input; gone with the folder at exit.
    static const TempFolder folder;
    static const std::filesystem::path file = folder / "input.audio";
    write_input(file, data, size);
    std::int64_t samples = 0;
    PcmSink sink{{}, [&](const std::int16_t*, std::size_t count) { samples += count; }};
    decode_audio(file, sink);
    if (samples > believable_samples(size))
        __builtin_trap();
    return 0;
}
