#include "media_helper/audio_decoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "media_helper/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace zephyn::media_helper {
namespace {

// The formats a sound may come in: MP3, WAV, FLAC, Ogg, AAC (ADTS) and MP4/M4A.
constexpr const char* kAudioDemuxers = "mp3,wav,flac,ogg,aac,mov,mp4,m4a,3gp,3g2,mj2";
constexpr int kAudioReadBuffer = 8192;
// The resampler's own limit (SWR_CH_MAX, which its public header does not give).
constexpr int kMaxInputChannels = 64;

struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// What the resampler is made for: the input's channel layout, rate and sample format.
struct InputFormat {
  AVChannelLayout layout{};
  int rate = 0;
  int format = AV_SAMPLE_FMT_NONE;

  InputFormat() = default;
  InputFormat(const AVChannelLayout& from, int sample_rate, int sample_format)
      : rate(sample_rate), format(sample_format) {
    // A layout without its order (some WAV and raw streams) is taken as the default one of its
    // channel count.
    if (from.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&layout, from.nb_channels);
    } else if (av_channel_layout_copy(&layout, &from) < 0) {
      layout = {};
    }
  }
  InputFormat(InputFormat&& o) noexcept : layout(o.layout), rate(o.rate), format(o.format) {
    o.layout = {};
  }
  InputFormat& operator=(InputFormat&& o) noexcept {
    av_channel_layout_uninit(&layout);
    layout = o.layout;
    o.layout = {};
    rate = o.rate;
    format = o.format;
    return *this;
  }
  ~InputFormat() { av_channel_layout_uninit(&layout); }

  bool operator==(const InputFormat& o) const {
    return rate == o.rate && format == o.format &&
           av_channel_layout_compare(&layout, &o.layout) == 0;
  }
};

}  // namespace

struct AudioDecoder::State {
  explicit State(MediaInput in) : input(std::move(in)) {}
  MediaInput input;
  int stream = -1;
  int rate = 48000;  // the output's
  int channels = 2;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<SwrContext, SwrCloser> swr;
  InputFormat swr_input;  // what `swr` was made for
  std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
  bool input_done = false;    // the last packet has been sent (and the decoder told so)
  bool decoder_done = false;  // the decoder has given its last frame
  bool flushed = false;       // what the resampler held has been taken
  std::string failure;        // set once a frame could not be converted: decoding ends with it

  // Makes the resampler for `in`, after checking what would make its set-up run away.
  Result<void, std::string> make_resampler(InputFormat in) {
    if (in.rate < kMinInputRate || in.rate > kMaxInputRate) {
      return Err(fmt::format("input sample rate {} Hz is outside {}–{} Hz", in.rate, kMinInputRate,
                             kMaxInputRate));
    }
    if (in.layout.nb_channels < 1 || in.layout.nb_channels > kMaxInputChannels) {
      return Err(fmt::format("{} input channels is not 1 to {}", in.layout.nb_channels,
                             kMaxInputChannels));
    }
    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, channels);
    SwrContext* made = nullptr;
    int rc = swr_alloc_set_opts2(&made, &out_layout, AV_SAMPLE_FMT_S16, rate, &in.layout,
                                 static_cast<AVSampleFormat>(in.format), in.rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (rc < 0 || !made) return Err(av_error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
    swr.reset(made);
    if (int init = swr_init(made); init < 0) {
      swr.reset();
      return Err(av_error_text(init));
    }
    swr_input = std::move(in);
    return {};
  }

  // Converts what the resampler holds onto `out` (with no frame), or one decoded frame, first
  // remaking the resampler when the frame's channels, rate or sample format differ from what
  // it was made for: what the old one still held is taken before.
  Result<void, std::string> convert(const AVFrame* f, std::vector<std::int16_t>& out) {
    if (f) {
      InputFormat in(f->ch_layout, f->sample_rate, f->format);
      if (!(in == swr_input)) {
        if (auto held = convert(nullptr, out); !held) return held;
        if (auto made = make_resampler(std::move(in)); !made) return made;
      }
    }
    if (!swr) return {};
    const int in_samples = f ? f->nb_samples : 0;
    const int room = swr_get_out_samples(swr.get(), in_samples);
    if (room <= 0) return {};
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room) * channels);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    int n =
        swr_convert(swr.get(), &dst, room,
                    f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, in_samples);
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)) * channels);
    if (n < 0) return Err(av_error_text(n));
    return {};
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioDecoder::AudioDecoder(AudioDecoder&&) noexcept = default;
AudioDecoder::~AudioDecoder() = default;

Result<AudioDecoder, std::string> AudioDecoder::open(FileDescriptor file, int rate, int channels) {
  auto input = open_media_input(std::move(file), kAudioDemuxers, kAudioReadBuffer);
  if (!input) return Err(std::move(input.error()));
  auto s = std::make_unique<State>(std::move(*input));
  s->rate = rate;
  s->channels = channels;
  if (!s->packet || !s->frame) return Err(av_error_text(AVERROR(ENOMEM)));
  AVFormatContext* fmt = s->input.format();
  if (int rc = avformat_find_stream_info(fmt, nullptr); rc < 0) return Err(av_error_text(rc));
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || !codec) {
    return Err(av_error_text(index < 0 ? index : AVERROR_DECODER_NOT_FOUND));
  }
  s->stream = index;
  s->codec.reset(avcodec_alloc_context3(codec));
  if (!s->codec) return Err(av_error_text(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_to_context(s->codec.get(), fmt->streams[index]->codecpar);
      rc < 0) {
    return Err(av_error_text(rc));
  }
  if (int rc = avcodec_open2(s->codec.get(), codec, nullptr); rc < 0) return Err(av_error_text(rc));
  // Made for what the stream declares, so that a file the resampler cannot take fails here;
  // frames that differ from it get a resampler of their own.
  const AVCodecContext* ctx = s->codec.get();
  AVChannelLayout declared{};
  if (ctx->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&declared, 1);
  } else if (int rc = av_channel_layout_copy(&declared, &ctx->ch_layout); rc < 0) {
    return Err(av_error_text(rc));
  }
  InputFormat in(declared, ctx->sample_rate, ctx->sample_fmt);
  av_channel_layout_uninit(&declared);
  if (auto made = s->make_resampler(std::move(in)); !made) return Err(std::move(made.error()));
  return AudioDecoder(std::move(s));
}

Result<std::vector<std::int16_t>, std::string> AudioDecoder::decode(std::size_t frames) {
  State& s = *state_;
  std::vector<std::int16_t> out;
  if (!s.failure.empty()) return Err(s.failure);
  const std::size_t wanted = frames * static_cast<std::size_t>(s.channels);
  // Samples converted before a failure are given first; the failure comes with the next call.
  auto failed = [&](std::string text) -> Result<std::vector<std::int16_t>, std::string> {
    s.failure = std::move(text);
    s.decoder_done = s.flushed = true;
    if (out.empty()) return Err(s.failure);
    return out;
  };
  while (out.size() < wanted && !s.decoder_done) {
    int rc = avcodec_receive_frame(s.codec.get(), s.frame.get());
    if (rc >= 0) {
      auto converted = s.convert(s.frame.get(), out);
      av_frame_unref(s.frame.get());
      if (!converted) return failed(std::move(converted.error()));
      continue;
    }
    if (rc == AVERROR_EOF || (rc != AVERROR(EAGAIN) && s.input_done)) {
      s.decoder_done = true;
      break;
    }
    if (s.input_done) {
      s.decoder_done = true;
      break;
    }
    if (av_read_frame(s.input.format(), s.packet.get()) < 0) {
      s.input_done = true;
      avcodec_send_packet(s.codec.get(), nullptr);
      continue;
    }
    if (s.packet->stream_index == s.stream) avcodec_send_packet(s.codec.get(), s.packet.get());
    av_packet_unref(s.packet.get());
  }
  if (s.decoder_done && !s.flushed && out.size() < wanted) {
    s.flushed = true;
    if (auto held = s.convert(nullptr, out); !held) return failed(std::move(held.error()));
  }
  return out;
}

}  // namespace zephyn::media_helper
