/*
 * Helpers that find and prepare test speech. read_speech parses the testdata transcription into
 * pairs of recording path and spoken text. The encode functions build ffmpeg command lines and run
 * them through run_command, which throws on a nonzero exit. truncate_file cuts a file down to a
 * fraction of its bytes.
 */
#include "speech_samples.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace {

const std::filesystem::path librivox_dir = testdata_dir / "librivox";

// Single quotes make the shell read a path with spaces as one argument.
std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

} // namespace

std::vector<ReadSpeech> read_speech() {
    std::ifstream lines(librivox_dir / "transcription");
    if (!lines)
        throw std::runtime_error("pocketsphinx-testdata is not installed");
    // "<s> words </s> (file-id)"
    const std::regex line_form(R"(<s>\s*(.*?)\s*</s>\s*\((\S+)\))");
    std::vector<ReadSpeech> speech;
    std::string line;
    std::smatch match;
    // Lines that do not match are skipped. Group 2 is the file id, which becomes `<id>.wav` in the
    // librivox folder, and group 1 is the text with its surrounding spaces trimmed.
    while (std::getline(lines, line))
        if (std::regex_search(line, match, line_form))
            speech.push_back({librivox_dir / (match[2].str() + ".wav"), match[1].str()});
    return speech;
}

void run_command(const std::string& command) {
    // All output is discarded, so a failure shows only as the exception naming the command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

void encode_raw_speech(const std::filesystem::path& raw, const std::string& options,
                       const std::filesystem::path& out) {
    // The flags before -i describe the headerless input (signed 16-bit little-endian, 16000 Hz,
    // one channel), since ffmpeg cannot detect these from a raw file.
    run_command("ffmpeg -nostdin -y -f s16le -ar 16000 -ac 1 -i " + quoted(raw) + " " + options +
                " " + quoted(out));
}

void encode_speech(const std::filesystem::path& in, const std::string& options,
                   const std::filesystem::path& out) {
    run_command("ffmpeg -nostdin -y -i " + quoted(in) + " " + options + " " + quoted(out));
}

void truncate_file(const std::filesystem::path& file, double share) {
    auto size = std::filesystem::file_size(file);
    // The cast truncates, so a share of 0.5 of a 1001-byte file keeps 500 bytes, and a share of 0
    // empties the file.
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(double(size) * share));
}
