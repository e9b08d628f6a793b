#include "audio_decoder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace ruvasto_service {

namespace {

constexpr int io_buffer_bytes = 64 * 1024;
// What the demuxer may read ahead to learn the streams (FFmpeg's own default).
constexpr std::int64_t probe_bytes = 5'000'000;
// Upsampling from the lowest rate makes this many output samples of one input sample.
constexpr std::int64_t most_output_per_input = pcm_sample_rate / min_sample_rate;
// The demuxer's look-ahead, its index and one packet or frame in hand, and the
// resampled frame: what one decoding holds at most.
static_assert(probe_bytes + 2 * std::int64_t(max_decoder_allocation) +
                  max_frame_samples * most_output_per_input * std::int64_t(sizeof(std::int16_t)) <=
              std::int64_t(decode_memory_bound));
// The demuxers of the five accepted formats; Opus comes in Ogg, M4A in mov.
constexpr const char* accepted_demuxers = "mp3,wav,flac,mov,mp4,m4a,3gp,3g2,mj2,ogg";
// A stream that stops this much short of the length its header declares was cut off.
constexpr double shortfall_share = 0.9;
constexpr std::int64_t shortfall_grace_samples = pcm_sample_rate / 2;
// A few bad packets are common in real recordings; more than this is damage.
constexpr int tolerated_bad_packets = 2;

const char* const not_audio_text = "不是音频文件 (not an audio file)";
const char* const damaged_text = "音频文件已损坏或不完整 (damaged or truncated audio)";
const char* const unlikely_rate_text = "音频采样率不合理 (implausible sample rate)";
const char* const unlikely_channels_text = "音频声道数不合理 (implausible channel count)";
const char* const unlikely_length_text =
    "音频长度超出文件所能容纳 (more audio than the file can hold)";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct AvioFreer {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatCloser {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFreer {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct SwrFreer {
    void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using File = std::unique_ptr<std::FILE, FileCloser>;
using Avio = std::unique_ptr<AVIOContext, AvioFreer>;
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Resampler = std::unique_ptr<SwrContext, SwrFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

AudioFault not_audio() {
    return {err_not_audio, not_audio_text};
}
AudioFault damaged() {
    return {err_damaged_audio, damaged_text};
}
AudioFault unlikely_length() {
    return {err_unlikely_length, unlikely_length_text};
}

void set_up_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(max_decoder_allocation);
    });
}

int read_file(void* opaque, std::uint8_t* buffer, int size) {
    auto* file = static_cast<std::FILE*>(opaque);
    std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file);
    if (got == 0)
        return std::ferror(file) ? AVERROR(EIO) : AVERROR_EOF;
    return static_cast<int>(got);
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    auto* file = static_cast<std::FILE*>(opaque);
    if (whence & AVSEEK_SIZE) {
        off_t here = ftello(file);
        if (fseeko(file, 0, SEEK_END) != 0)
            return -1;
        off_t size = ftello(file);
        fseeko(file, here, SEEK_SET);
        return size;
    }
    if (fseeko(file, offset, whence & ~AVSEEK_FORCE) != 0)
        return -1;
    return ftello(file);
}

File open_file(const std::filesystem::path& audio) {
    File file(std::fopen(audio.c_str(), "rb"));
    if (!file)
        throw std::runtime_error("cannot open audio file " + audio.string());
    return file;
}

Avio make_avio(std::FILE* file) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_bytes));
    if (!buffer)
        throw std::runtime_error("out of memory for audio input");
    Avio io(avio_alloc_context(buffer, io_buffer_bytes, 0, file, read_file, nullptr, seek_file));
    if (!io) {
        av_free(buffer);
        throw std::runtime_error("out of memory for audio input");
    }
    return io;
}

// Playlists and concat scripts name other files; an upload may read none.
int refuse_other_files(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Some demuxers open further files of their own; only the uploaded bytes may be read.
void confine_to_upload(AVFormatContext& format) {
    format.format_whitelist = av_strdup(accepted_demuxers);
    format.protocol_whitelist = av_strdup("");
    if (!format.format_whitelist || !format.protocol_whitelist)
        throw std::runtime_error("out of memory for audio input");
    format.io_open = refuse_other_files;
}

// No file name goes in, so the format is found from the bytes alone.
Format open_format(AVIOContext* io) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        throw std::runtime_error("out of memory for audio input");
    raw->pb = io;
    raw->probesize = probe_bytes;
    try {
        confine_to_upload(*raw);
    } catch (...) {
        avformat_free_context(raw);
        throw;
    }
    if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0)
        return nullptr;
    Format format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return nullptr;
    return format;
}

Codec open_codec(const AVStream& stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder)
        return nullptr;
    Codec codec(avcodec_alloc_context3(decoder));
    if (!codec)
        throw std::runtime_error("out of memory for audio decoder");
    if (avcodec_parameters_to_context(codec.get(), stream.codecpar) < 0)
        return nullptr;
    codec->pkt_timebase = stream.time_base;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return nullptr;
    return codec;
}

std::int64_t declared_samples(const AVFormatContext& format, const AVStream& stream) {
    // A length guessed from the bit rate says nothing about a cut-off file.
    if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return 0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        return av_rescale_q(stream.duration, stream.time_base, {1, pcm_sample_rate});
    if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
        return av_rescale(format.duration, pcm_sample_rate, AV_TIME_BASE);
    return 0;
}

// A copy of a frame's channel layout, to tell when the next frame differs.
class ChannelLayout {
  public:
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&layout_); }

    void assign(const AVChannelLayout& layout) {
        av_channel_layout_uninit(&layout_);
        if (av_channel_layout_copy(&layout_, &layout) < 0)
            throw std::runtime_error("out of memory for audio decoding");
    }
    bool same_as(const AVChannelLayout& layout) const {
        return av_channel_layout_compare(&layout_, &layout) == 0;
    }
    // Not const: the resampler's setup takes it so, though it only reads it.
    AVChannelLayout* get() { return &layout_; }

  private:
    AVChannelLayout layout_{};
};

std::optional<AudioFault> unlikely_format(int sample_rate, int channels) {
    if (sample_rate <= 0 || channels <= 0)
        return damaged();
    if (sample_rate < min_sample_rate || sample_rate > max_sample_rate)
        return AudioFault{err_unlikely_sample_rate, unlikely_rate_text};
    if (channels > max_channels)
        return AudioFault{err_unlikely_channels, unlikely_channels_text};
    return std::nullopt;
}

// Turns decoded frames of any layout, format and rate into 16 kHz mono s16.
// A frame whose rate, layout or sample format differs from the one before
// ends the resampler in use and starts one for the new format. Hands over
// no more than the file can believably hold.
class MonoResampler {
  public:
    explicit MonoResampler(std::int64_t most_samples) : most_samples_(most_samples) {}

    std::optional<AudioFault> convert(const AVFrame& frame, const PcmSink& sink) {
        if (frame.nb_samples > max_frame_samples)
            return damaged();
        if (!swr_ || !same_format(frame)) {
            if (auto fault = unlikely_format(frame.sample_rate, frame.ch_layout.nb_channels))
                return fault;
            if (auto fault = flush(sink))
                return fault;
            if (!start(frame)) {
                swr_.reset();
                return damaged();
            }
        }
        return emit(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples, sink);
    }

    // Hands over what the resampler in use still holds.
    std::optional<AudioFault> flush(const PcmSink& sink) {
        if (!swr_)
            return std::nullopt;
        return emit(nullptr, 0, sink);
    }

    std::int64_t samples() const { return samples_; }

  private:
    bool same_format(const AVFrame& frame) const {
        return frame.sample_rate == sample_rate_ && frame.format == sample_format_ &&
               layout_.same_as(frame.ch_layout);
    }

    // False when no resampler can be made for the frame's format.
    bool start(const AVFrame& frame) {
        sample_rate_ = frame.sample_rate;
        sample_format_ = frame.format;
        layout_.assign(frame.ch_layout);
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        int made = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, pcm_sample_rate,
                                       layout_.get(), static_cast<AVSampleFormat>(frame.format),
                                       frame.sample_rate, 0, nullptr);
        swr_.reset(raw);
        if (made < 0)
            return false;
        // The resampler knows no mix for unnamed channels: they count alike.
        if (frame.ch_layout.order != AV_CHANNEL_ORDER_NATIVE && !mix_evenly(frame))
            return false;
        return swr_init(swr_.get()) >= 0;
    }

    bool mix_evenly(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        std::vector<double> weights(static_cast<std::size_t>(channels), 1.0 / channels);
        return swr_set_matrix(swr_.get(), weights.data(), channels) >= 0;
    }

    std::optional<AudioFault> emit(const std::uint8_t** in, int in_count, const PcmSink& sink) {
        out_.resize(static_cast<std::size_t>(swr_get_out_samples(swr_.get(), in_count)) + 32);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(out_.data());
        int got = swr_convert(swr_.get(), &out, static_cast<int>(out_.size()), in, in_count);
        if (got < 0)
            throw std::runtime_error("audio resampling failed");
        if (samples_ + got > most_samples_)
            return unlikely_length();
        if (got > 0)
            sink.samples(out_.data(), static_cast<std::size_t>(got));
        samples_ += got;
        return std::nullopt;
    }

    std::int64_t most_samples_;
    Resampler swr_;
    int sample_rate_ = 0;
    int sample_format_ = AV_SAMPLE_FMT_NONE;
    ChannelLayout layout_;
    std::vector<std::int16_t> out_;
    std::int64_t samples_ = 0;
};

class StreamDecoder {
  public:
    StreamDecoder(AVFormatContext& format, int stream_index, AVCodecContext& codec,
                  std::int64_t most_samples, const PcmSink& sink)
        : format_(format), stream_index_(stream_index), codec_(codec), sink_(sink),
          resampler_(most_samples), packet_(av_packet_alloc()), frame_(av_frame_alloc()),
          // Plain samples read to the end of a file whose header could not know
          // its size come out short at the end: that is the stream's end, not damage.
          short_end_is_the_end_(av_get_exact_bits_per_sample(codec.codec_id) > 0) {
        if (!packet_ || !frame_)
            throw std::runtime_error("out of memory for audio decoding");
    }

    // Decodes to the end; the fault when the stream was damaged or implausible on the way.
    std::optional<AudioFault> run() {
        for (;;) {
            int read = av_read_frame(&format_, packet_.get());
            if (read == AVERROR_EOF)
                break;
            if (read < 0)
                return damaged();
            bool ours = packet_->stream_index == stream_index_;
            // The container says this packet came out short: the file was cut.
            if (ours && (packet_->flags & AV_PKT_FLAG_CORRUPT) && !short_end_is_the_end_)
                return damaged();
            if (ours)
                if (auto fault = decode(packet_.get()))
                    return fault;
            av_packet_unref(packet_.get());
        }
        if (auto fault = decode(nullptr))
            return fault;
        return resampler_.flush(sink_);
    }

    std::int64_t samples() const { return resampler_.samples(); }

  private:
    std::optional<AudioFault> decode(const AVPacket* packet) {
        bool sent = avcodec_send_packet(&codec_, packet) >= 0 || packet == nullptr;
        Drained drained = drain_frames();
        if (drained.fault)
            return drained.fault;
        if (!sent || !drained.clean)
            ++bad_packets_;
        if (bad_packets_ > tolerated_bad_packets)
            return damaged();
        return std::nullopt;
    }

    struct Drained {
        bool clean = true;
        std::optional<AudioFault> fault;
    };

    // Pulls every frame the decoder has ready; unclean when the data was bad.
    Drained drain_frames() {
        for (;;) {
            int got = avcodec_receive_frame(&codec_, frame_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return {};
            if (got < 0)
                return {false, std::nullopt};
            // The MP3 decoder stamps a frame with the rate of the frame before
            // and corrects only its own context; the context is right.
            if (codec_.sample_rate > 0)
                frame_->sample_rate = codec_.sample_rate;
            std::optional<AudioFault> fault = resampler_.convert(*frame_, sink_);
            av_frame_unref(frame_.get());
            if (fault)
                return {false, fault};
        }
    }

    AVFormatContext& format_;
    int stream_index_;
    AVCodecContext& codec_;
    const PcmSink& sink_;
    MonoResampler resampler_;
    Packet packet_;
    Frame frame_;
    bool short_end_is_the_end_;
    int bad_packets_ = 0;
};

bool cut_short(std::int64_t declared, std::int64_t decoded) {
    return declared > 0 && static_cast<double>(decoded + shortfall_grace_samples) <
                               static_cast<double>(declared) * shortfall_share;
}

} // namespace

std::int64_t believable_samples(std::uintmax_t file_bytes) {
    return std::int64_t(file_bytes) * max_samples_per_file_byte + length_grace_samples;
}

std::optional<AudioFault> decode_audio(const std::filesystem::path& audio, const PcmSink& sink) {
    set_up_ffmpeg();
    File file = open_file(audio);
    std::int64_t most_samples = believable_samples(std::filesystem::file_size(audio));
    Avio io = make_avio(file.get());
    Format format = open_format(io.get());
    if (!format)
        return not_audio();
    int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return not_audio();
    const AVStream& stream = *format->streams[index];
    if (auto fault =
            unlikely_format(stream.codecpar->sample_rate, stream.codecpar->ch_layout.nb_channels))
        return fault;
    Codec codec = open_codec(stream);
    if (!codec)
        return damaged();
    // A header's length is a claim: only what decoding gives is held to the bound.
    std::int64_t declared = std::min(declared_samples(*format, stream), most_samples);
    if (sink.length)
        sink.length(declared);
    StreamDecoder decoder(*format, index, *codec, most_samples, sink);
    if (auto fault = decoder.run())
        return fault;
    if (decoder.samples() == 0 || cut_short(declared, decoder.samples()))
        return damaged();
    return std::nullopt;
}

} // namespace ruvasto_service
