/*
 * Builds malformed audio files at test time and pairs each one, in hostile_audio_files, with the
 * err_no that a task on it must fail with. write_wav assembles a PCM WAV byte by byte from a
 * WavHeader whose fields need not match the data. encode_mp3_part and join_files make bare MP3
 * streams that can be joined end to end. write_silent_flac_hour has ffmpeg write an hour of
 * silence to a side file, keeps only the stream information block before the frames, and can zero
 * the total-sample count before writing the result and removing the side file.
 */
#include "hostile_audio.h"

#include "audio_decoder.h"
#include "speech_samples.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ruvasto_service;

namespace {

using Bytes = std::vector<char>;

// Appends the low `width` bytes of value, least significant first, as RIFF fields need; 0x1F40
// with width 2 appends 0x40 then 0x1F, and any higher bytes are dropped.
void put_le(Bytes& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Appends exactly four characters and no terminator; every tag passed here is a four-character
// code.
void put_tag(Bytes& bytes, const char* tag) {
    bytes.insert(bytes.end(), tag, tag + 4);
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty vector, not an
// error.
Bytes read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const Bytes& bytes, const std::filesystem::path& out) {
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

constexpr std::size_t flac_block_header_bytes = 4;
constexpr unsigned char flac_last_block = 0x80;
// The 36-bit sample count starts in the low half of this byte of the file.
constexpr std::ptrdiff_t flac_total_samples_at = 21;

// Keeps only the stream information block, the one a decoder needs.
Bytes without_flac_padding(const Bytes& flac) {
    // The kept prefix is the 4-byte fLaC marker, one 4-byte block header and the 34-byte stream
    // information body, 42 bytes in all, which holds because FLAC requires that block to come
    // first.
    const std::size_t info_end = 4 + flac_block_header_bytes + 34;
    std::size_t audio = 4;
    // Walks the metadata block headers from just after the marker: the low three bytes of each
    // give its body length big-endian, and the first byte's top bit marks the last block, so
    // `audio` ends at the first frame byte.
    for (bool last = false; !last;) {
        const auto* header = reinterpret_cast<const unsigned char*>(&flac[audio]);
        last = header[0] & flac_last_block;
        audio += flac_block_header_bytes + ((header[1] << 16) | (header[2] << 8) | header[3]);
    }
    Bytes kept(flac.begin(), flac.begin() + std::ptrdiff_t(info_end));
    // Byte 4 becomes type 0 with the last-block bit set, so a decoder goes from the stream
    // information straight to the frames.
    kept[4] = char(flac_last_block);
    // Everything between the stream information and the first frame, padding included, is dropped.
    kept.insert(kept.end(), flac.begin() + std::ptrdiff_t(audio), flac.end());
    return kept;
}

} // namespace

// Writes the canonical 44-byte header: RIFF size is 36 plus the data bytes, format tag 1 and byte
// rate = rate × block align; with the defaults (8000 Hz, 1 channel, 16 bits) block align is 2 and
// byte rate 16000.
void write_wav(const WavHeader& header, const std::filesystem::path& out) {
    const std::uint16_t block_align = std::uint16_t(header.channels * (header.bits / 8));
    Bytes wav;
    put_tag(wav, "RIFF");
    put_le(wav, 36 + header.data_bytes, 4);
    put_tag(wav, "WAVE");
    put_tag(wav, "fmt ");
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);
    put_le(wav, header.channels, 2);
    put_le(wav, header.sample_rate, 4);
    put_le(wav, header.sample_rate * block_align, 4);
    put_le(wav, block_align, 2);
    put_le(wav, header.bits, 2);
    put_tag(wav, "data");
    put_le(wav, header.data_bytes, 4);
    // The data is sample index × 37 cut to a byte, so each run writes the same file whatever the
    // header claims.
    for (std::uint32_t i = 0; i < header.data_bytes; ++i)
        wav.push_back(static_cast<char>(i * 37));
    write_bytes(wav, out);
}

// Uses ffmpeg options for LAME at 64 kbit/s with neither a Xing frame nor an ID3v2 tag, so the
// output is bare MP3 frames that can directly follow another part.
void encode_mp3_part(int sample_rate, int channels, const std::filesystem::path& out) {
    encode_raw_speech(goforward_raw,
                      "-ar " + std::to_string(sample_rate) + " -ac " + std::to_string(channels) +
                          " -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 -f mp3",
                      out);
}

void join_files(const std::filesystem::path& first, const std::filesystem::path& second,
                const std::filesystem::path& out) {
    // A plain byte concatenation with no header rewriting; for two MP3 parts this gives one stream
    // whose rate or channel count changes at the join.
    Bytes joined = read_bytes(first);
    Bytes tail = read_bytes(second);
    joined.insert(joined.end(), tail.begin(), tail.end());
    write_bytes(joined, out);
}

void write_silent_flac_hour(const std::filesystem::path& out, bool hide_length) {
    const std::filesystem::path padded = out.string() + ".padded.flac";
    // An hour at 8 kHz mono is 28.8 million samples; silent frames of the largest frame size
    // compress to very little.
    run_command("ffmpeg -nostdin -y -f lavfi -i anullsrc=r=8000:cl=mono -t 3600 -c:a flac "
                "-frame_size 65535 -sample_fmt s16 '" +
                padded.string() + "'");
    Bytes flac = without_flac_padding(read_bytes(padded));
    if (hide_length) {
        // Byte 21's low nibble and the four bytes after it are the 36-bit total sample count, now
        // zero, which FLAC reads as an unknown length; the high nibble, the tail of the
        // bits-per-sample field, is kept.
        flac[flac_total_samples_at] = char(flac[flac_total_samples_at] & 0xf0);
        std::fill_n(flac.begin() + flac_total_samples_at + 1, 4, 0);
    }
    write_bytes(flac, out);
    std::filesystem::remove(padded);
}

// Built once on the first call and shared; each make writes its file at the path it is given.
const std::vector<HostileAudio>& hostile_audio_files() {
    static const std::vector<HostileAudio> files = {
        {"rate of 1895833408 Hz",
         [](const auto& file) {
             write_wav({1895833408u, 1, 16, 64}, file);
         },
         err_unlikely_sample_rate},
        {"rate just above the bound",
         [](const auto& file) {
             // One past max_sample_rate must already fail as unlikely.
             write_wav({max_sample_rate + 1, 1, 16, 64}, file);
         },
         err_unlikely_sample_rate},
        {"rate of 1 Hz",
         [](const auto& file) {
             write_wav({1, 1, 16, 64}, file);
         },
         err_unlikely_sample_rate},
        {"200 channels",
         [](const auto& file) {
             // 200 channels at 16 bits give a 400-byte block, so the 4000 data bytes hold ten
             // whole sample frames; only the channel count is absurd.
             write_wav({8000, 200, 16, 4000}, file);
         },
         err_unlikely_channels},
        {"an hour of silence in a few bytes",
         [](const auto& file) { write_silent_flac_hour(file, false); }, err_unlikely_length},
        {"an hour of silence whose header hides its length",
         [](const auto& file) { write_silent_flac_hour(file, true); }, err_unlikely_length},
    };
    return files;
}
