#include "media_helper/audio_decoder.h"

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

}  // namespace

struct AudioDecoder::State {
  explicit State(MediaInput in) : input(std::move(in)) {}
  MediaInput input;
  int stream = -1;
  int channels = 2;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<SwrContext, SwrCloser> swr;
  std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
  bool input_done = false;    // the last packet has been sent (and the decoder told so)
  bool decoder_done = false;  // the decoder has given its last frame
  bool flushed = false;       // what the resampler held has been taken

  // Converts one decoded frame (or, with none, what the resampler still holds) onto `out`.
  void convert(const AVFrame* f, std::vector<std::int16_t>& out) {
    const int in_samples = f ? f->nb_samples : 0;
    const int room = swr_get_out_samples(swr.get(), in_samples);
    if (room <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room) * channels);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    int n =
        swr_convert(swr.get(), &dst, room,
                    f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, in_samples);
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)) * channels);
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioDecoder::AudioDecoder(AudioDecoder&&) noexcept = default;
AudioDecoder::~AudioDecoder() = default;

Result<AudioDecoder, std::string> AudioDecoder::open(FileDescriptor file, int rate, int channels) {
  auto input = open_media_input(std::move(file), kAudioDemuxers, kAudioReadBuffer);
  if (!input) return Err(std::move(input.error()));
  auto s = std::make_unique<State>(std::move(*input));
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
  AVCodecContext* ctx = s->codec.get();
  AVChannelLayout in_layout{};
  if (ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || ctx->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&in_layout, std::max(1, ctx->ch_layout.nb_channels));
  } else {
    av_channel_layout_copy(&in_layout, &ctx->ch_layout);
  }
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, channels);
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, rate, &in_layout,
                               ctx->sample_fmt, ctx->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (rc < 0 || !swr) return Err(av_error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
  s->swr.reset(swr);
  if (int init = swr_init(swr); init < 0) return Err(av_error_text(init));
  return AudioDecoder(std::move(s));
}

std::vector<std::int16_t> AudioDecoder::decode(std::size_t frames) {
  State& s = *state_;
  std::vector<std::int16_t> out;
  const std::size_t wanted = frames * static_cast<std::size_t>(s.channels);
  while (out.size() < wanted && !s.decoder_done) {
    int rc = avcodec_receive_frame(s.codec.get(), s.frame.get());
    if (rc >= 0) {
      s.convert(s.frame.get(), out);
      av_frame_unref(s.frame.get());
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
    s.convert(nullptr, out);
  }
  return out;
}

}  // namespace zephyn::media_helper
