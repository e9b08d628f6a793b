#include "audio_decoder.h"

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

namespace {

constexpr int io_buffer_bytes = 64 * 1024;
// The demuxers of the five accepted formats; Opus comes in Ogg, M4A in mov.
constexpr const char* accepted_demuxers = "mp3,wav,flac,mov,mp4,m4a,3gp,3g2,mj2,ogg";
// A stream that stops this much short of the length its header declares was cut off.
constexpr double shortfall_share = 0.9;
constexpr std::int64_t shortfall_grace_samples = pcm_sample_rate / 2;
// A few bad packets are common in real recordings; more than this is damage.
constexpr int tolerated_bad_packets = 2;

const char* const not_audio_text = "不是音频文件 (not an audio file)";
const char* const damaged_text = "音频文件已损坏或不完整 (damaged or truncated audio)";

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

void silence_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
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

// Turns decoded frames of any layout, format and rate into 16 kHz mono s16.
class MonoResampler {
  public:
    explicit MonoResampler(const AVCodecContext& codec) {
        AVChannelLayout in_layout{};
        if (codec.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec.ch_layout.nb_channels == 0)
            av_channel_layout_default(&in_layout, std::max(codec.ch_layout.nb_channels, 1));
        else
            av_channel_layout_copy(&in_layout, &codec.ch_layout);
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        int made = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, pcm_sample_rate, &in_layout,
                                       codec.sample_fmt, codec.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        swr_.reset(raw);
        if (made < 0 || swr_init(swr_.get()) < 0)
            throw std::runtime_error("cannot set up audio resampling");
    }

    void convert(const AVFrame* frame, const PcmSink& sink) {
        const std::uint8_t** in =
            frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr;
        int in_count = frame ? frame->nb_samples : 0;
        out_.resize(static_cast<std::size_t>(swr_get_out_samples(swr_.get(), in_count)) + 32);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(out_.data());
        int got = swr_convert(swr_.get(), &out, static_cast<int>(out_.size()), in, in_count);
        if (got < 0)
            throw std::runtime_error("audio resampling failed");
        if (got > 0)
            sink.samples(out_.data(), static_cast<std::size_t>(got));
        samples_ += got;
    }

    std::int64_t samples() const { return samples_; }

  private:
    Resampler swr_;
    std::vector<std::int16_t> out_;
    std::int64_t samples_ = 0;
};

// Pulls every frame the decoder has ready; false when the data was bad.
bool drain_frames(AVCodecContext& codec, AVFrame& frame, MonoResampler& resampler,
                  const PcmSink& sink) {
    for (;;) {
        int got = avcodec_receive_frame(&codec, &frame);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return true;
        if (got < 0)
            return false;
        resampler.convert(&frame, sink);
        av_frame_unref(&frame);
    }
}

class StreamDecoder {
  public:
    StreamDecoder(AVFormatContext& format, int stream_index, AVCodecContext& codec,
                  const PcmSink& sink)
        : format_(format), stream_index_(stream_index), codec_(codec), sink_(sink),
          resampler_(codec), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
        if (!packet_ || !frame_)
            throw std::runtime_error("out of memory for audio decoding");
    }

    // Decodes to the end; false when the stream was damaged on the way.
    bool run() {
        for (;;) {
            int read = av_read_frame(&format_, packet_.get());
            if (read == AVERROR_EOF)
                break;
            if (read < 0)
                return false;
            bool ours = packet_->stream_index == stream_index_;
            // The container says this packet came out short: the file was cut.
            if (ours && (packet_->flags & AV_PKT_FLAG_CORRUPT))
                return false;
            if (ours && !decode(packet_.get()))
                return false;
            av_packet_unref(packet_.get());
        }
        if (!decode(nullptr))
            return false;
        resampler_.convert(nullptr, sink_);
        return true;
    }

    std::int64_t samples() const { return resampler_.samples(); }

  private:
    bool decode(const AVPacket* packet) {
        bool good = avcodec_send_packet(&codec_, packet) >= 0 || packet == nullptr;
        good = drain_frames(codec_, *frame_, resampler_, sink_) && good;
        if (!good)
            ++bad_packets_;
        return bad_packets_ <= tolerated_bad_packets;
    }

    AVFormatContext& format_;
    int stream_index_;
    AVCodecContext& codec_;
    const PcmSink& sink_;
    MonoResampler resampler_;
    Packet packet_;
    Frame frame_;
    int bad_packets_ = 0;
};

bool cut_short(std::int64_t declared, std::int64_t decoded) {
    return declared > 0 && decoded + shortfall_grace_samples < declared * shortfall_share;
}

} // namespace

std::optional<AudioFault> decode_audio(const std::filesystem::path& audio, const PcmSink& sink) {
    silence_ffmpeg_log();
    File file = open_file(audio);
    Avio io = make_avio(file.get());
    Format format = open_format(io.get());
    if (!format)
        return not_audio();
    int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return not_audio();
    const AVStream& stream = *format->streams[index];
    Codec codec = open_codec(stream);
    if (!codec || codec->sample_rate <= 0)
        return damaged();
    std::int64_t declared = declared_samples(*format, stream);
    if (sink.length)
        sink.length(declared);
    StreamDecoder decoder(*format, index, *codec, sink);
    if (!decoder.run())
        return damaged();
    if (decoder.samples() == 0 || cut_short(declared, decoder.samples()))
        return damaged();
    return std::nullopt;
}
