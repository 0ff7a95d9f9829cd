#include "desktops/video_thumbnail.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"
#include "desktops/media_input.h"
#include "desktops/media_libraries.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace zephyn::desktops {
namespace {

constexpr std::string_view kUnsupported = "获取缩略图失败，可能是视频格式不支持: {}";

// Container formats a thumbnail is read from; playlists, concat lists, image sequences and
// network inputs are not among them, since they open other files or hosts.
constexpr const char* kVideoDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,asf,ogg";

// Packets read after the seek before the last decoded frame is taken as it is.
constexpr int kMaxPackets = 20000;

std::string unsupported(std::string_view cause) {
  return fmt::format(fmt::runtime(kUnsupported), cause);
}

struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// Degrees clockwise that turn the stored picture upright, from the stream's display matrix,
// as the ffmpeg program turns it.
int display_rotation(const AVStream* st) {
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  double theta = -std::round(av_display_rotation_get(matrix));
  if (std::isnan(theta)) return 0;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  if (std::fabs(theta - 90) < 2) return 90;
  if (std::fabs(theta - 180) < 2) return 180;
  if (std::fabs(theta - 270) < 2) return 270;
  return 0;
}

RgbImage rotate(const RgbImage& in, int degrees) {
  if (degrees == 0) return in;
  RgbImage out;
  const bool swap = degrees != 180;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.pixels.resize(in.pixels.size());
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) {
      std::uint32_t nx = x, ny = y;
      if (degrees == 90) {
        nx = in.height - 1 - y;
        ny = x;
      } else if (degrees == 180) {
        nx = in.width - 1 - x;
        ny = in.height - 1 - y;
      } else {
        nx = y;
        ny = in.width - 1 - x;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * 3],
                  &in.pixels[(static_cast<std::size_t>(y) * in.width + x) * 3], 3);
    }
  }
  return out;
}

Result<RgbImage, std::string> scale_to_rgb(const AVFrame* frame, std::uint32_t width,
                                           std::uint32_t height) {
  SwsContext* sws =
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                     static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_RGB24,
                     SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return Err(unsupported("the decoded picture format cannot be converted"));
  RgbImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* dst[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(width) * 3, 0, 0, 0};
  int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  sws_freeContext(sws);
  if (rows <= 0) return Err(unsupported("the decoded picture cannot be scaled"));
  return img;
}

}  // namespace

const json::RecordInfo& describe(json::Tag<VideoThumbnail>) {
  static const json::RecordInfo info = json::record(
      "VideoThumbnail", {json::field<&VideoThumbnail::thumbnail_base64>("thumbnail_base64"),
                         json::field<&VideoThumbnail::width>("width"),
                         json::field<&VideoThumbnail::height>("height")});
  return info;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       double sample_aspect, int rotation,
                                                       std::uint32_t box) {
  if (!(sample_aspect > 0) || !std::isfinite(sample_aspect)) sample_aspect = 1.0;
  double w = static_cast<double>(width) * sample_aspect;
  double h = static_cast<double>(height);
  if (rotation == 90 || rotation == 270) std::swap(w, h);
  auto half_up = [](double v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(v + 0.5)));
  };
  if (w <= box && h <= box) return {half_up(w), half_up(h)};
  if (w >= h) return {box, half_up(h * box / w)};
  return {half_up(w * box / h), box};
}

Result<RgbImage, std::string> extract_video_frame(const std::string& path) {
  if (auto ready = load_video_decoding(); !ready) return Err(unsupported(ready.error()));
  auto input = open_media_input(path, kVideoDemuxers);
  if (!input) {
    if (input.error().missing) return Err(fmt::format("视频文件不存在: {}", path));
    return Err(unsupported(input.error().text));
  }
  AVFormatContext* fmt = input->format();
  if (int rc = avformat_find_stream_info(fmt, nullptr); rc < 0)
    return Err(unsupported(av_error_text(rc)));
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec)
    return Err(unsupported(av_error_text(index < 0 ? index : AVERROR_DECODER_NOT_FOUND)));
  AVStream* st = fmt->streams[index];
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (!dec) return Err(unsupported("out of memory"));
  if (int rc = avcodec_parameters_to_context(dec.get(), st->codecpar); rc < 0)
    return Err(unsupported(av_error_text(rc)));
  dec->thread_count = 0;  // as many as the decoder likes
  if (int rc = avcodec_open2(dec.get(), codec, nullptr); rc < 0)
    return Err(unsupported(av_error_text(rc)));

  // The frame at min(1 s, a tenth of the duration) after the stream's start.
  const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  std::int64_t offset_us = 0;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    offset_us = std::min<std::int64_t>(1'000'000, fmt->duration / 10);
  const std::int64_t target = start + av_rescale_q(offset_us, AV_TIME_BASE_Q, st->time_base);
  if (offset_us > 0 && av_seek_frame(fmt, index, target, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(dec.get());
  }

  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), last(av_frame_alloc());
  if (!pkt || !frame || !last) return Err(unsupported("out of memory"));
  bool have = false, done = false;
  int last_error = 0;
  auto drain = [&]() {
    while (!done) {
      int rc = avcodec_receive_frame(dec.get(), frame.get());
      if (rc < 0) break;
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), frame.get());
      have = true;
      std::int64_t pts = last->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || pts >= target) done = true;
    }
  };
  for (int packets = 0; !done && packets < kMaxPackets; ++packets) {
    int rc = av_read_frame(fmt, pkt.get());
    if (rc < 0) break;
    if (pkt->stream_index == index) {
      int sent = avcodec_send_packet(dec.get(), pkt.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) last_error = sent;
      drain();
    }
    av_packet_unref(pkt.get());
  }
  if (!done) {
    avcodec_send_packet(dec.get(), nullptr);
    drain();
  }
  if (!have)
    return Err(unsupported(last_error ? av_error_text(last_error)
                                      : std::string("no video frame could be decoded")));

  const int rotation = display_rotation(st);
  AVRational sar = av_guess_sample_aspect_ratio(fmt, st, last.get());
  double aspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
  auto [w, h] = thumbnail_size(static_cast<std::uint32_t>(last->width),
                               static_cast<std::uint32_t>(last->height), aspect, rotation);
  const bool swap = rotation == 90 || rotation == 270;
  auto scaled = scale_to_rgb(last.get(), swap ? h : w, swap ? w : h);
  if (!scaled) return Err(std::move(scaled.error()));
  return rotate(*scaled, rotation);
}

Result<std::string, std::string> encode_jpeg(const RgbImage& image) {
  if (auto ready = load_jpeg_encoding(); !ready) {
    return Err(fmt::format("转换为 JPEG 失败: {}", ready.error()));
  }
  tjhandle handle = tjInitCompress();
  if (!handle) return Err(fmt::format("转换为 JPEG 失败: {}", tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                       static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_420, 75, 0);
  Result<std::string, std::string> out = Err(std::string());
  if (rc != 0) {
    out = Err(fmt::format("转换为 JPEG 失败: {}", tjGetErrorStr2(handle)));
  } else {
    out = std::string(reinterpret_cast<const char*>(jpeg), size);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

Result<VideoThumbnail, std::string> make_video_thumbnail(const std::string& path) {
  struct stat st {};
  // A NUL byte would make every file call see a shorter path.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return Err(std::string("视频文件不存在"));
  }
  auto frame = extract_video_frame(path);
  if (!frame) return Err(std::move(frame.error()));
  auto jpeg = encode_jpeg(*frame);
  if (!jpeg) return Err(std::move(jpeg.error()));
  return VideoThumbnail{text::base64_encode(*jpeg), frame->width, frame->height};
}

Awaitable<CommandResult> get_video_thumbnail(CommandContext ctx) {
  auto path = ctx.arg<std::string>("videoPath");
  if (!path) co_return Err(std::move(path.error()));
  // Accepted and ignored: the frame is chosen from the video's own length.
  auto target_time = ctx.arg<std::optional<double>>("targetTime");
  if (!target_time) co_return Err(std::move(target_time.error()));
  auto work = [p = std::move(*path)] { return make_video_thumbnail(p); };
  auto thumbnail = co_await blocking(std::move(work));
  if (!thumbnail) co_return Err(std::move(thumbnail.error()));
  co_return shell::raw_json(json::encode(*thumbnail));
}

void register_video_thumbnail_commands(CommandRegistry& registry) {
  registry.add_async("get_video_thumbnail", &get_video_thumbnail);
}

}  // namespace zephyn::desktops
