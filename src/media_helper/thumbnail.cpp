/*
 * Makes a JPEG thumbnail from a video file. The container is opened with a fixed list of demuxers,
 * and every declared picture size is checked before decoding. extract_video_frame seeks to the
 * smaller of 1 s and a tenth of the duration, then decodes until a frame reaches that time. It
 * scales that frame into the box using the sample aspect and display rotation, then turns it
 * upright. make_thumbnail checks the box, calls it, and hands the RGB rows to TurboJPEG. Sizes are
 * checked again wherever the decoder may learn a new one.
 */
#include "media_helper/thumbnail.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "media_helper/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace zephyn::media_helper {
namespace {

// Container formats a thumbnail is read from; playlists, concat lists, image sequences and
// network inputs are not among them, since they open other files or hosts.
constexpr const char* kVideoDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,asf,ogg";

// Packets read after the seek before the last decoded frame is taken as it is.
constexpr int kMaxPackets = 20000;

// FFmpeg's own refusal of larger pictures, for decoders that learn a size only from a frame.
const std::string kMaxPixels =
    std::to_string(media_ipc::kMaxPictureSide * media_ipc::kMaxPictureSide);

// A failure worded by FFmpeg's own error text for `code`.
JobError av_failure(int code) { return decode_error(av_error_text(code)); }

// Deleters for unique_ptr. The FFmpeg free functions take a pointer to the pointer, so each gets
// the address of its local copy.
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct DictFreer {
  void operator()(AVDictionary** d) const {
    if (d) av_dict_free(d);
  }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// Degrees clockwise that turn the stored picture upright, from the stream's display matrix,
// as the ffmpeg program turns it.
int display_rotation(const AVStream* st) {
  // Without a display matrix the picture is taken as already upright.
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  // av_display_rotation_get gives the counterclockwise angle, so it is negated and rounded to
  // whole degrees: a stored -90 becomes 90.
  double theta = -std::round(av_display_rotation_get(matrix));
  if (std::isnan(theta)) return 0;
  // Brings the angle into [0, 360): -90 gives floor(-0.2475) = -1, so theta becomes -90 + 360 =
  // 270, and 360 gives floor(1.0025) = 1, so theta becomes 0.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  // Angles within two degrees of a quarter turn snap to it; any other angle leaves the picture as
  // stored.
  if (std::fabs(theta - 90) < 2) return 90;
  if (std::fabs(theta - 180) < 2) return 180;
  if (std::fabs(theta - 270) < 2) return 270;
  return 0;
}

// Turns RGB pixels clockwise. For 90 and 270 the sides swap, so a 4x2 picture becomes 2x4; each
// pixel's three bytes are copied one at a time.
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
        // At 90 degrees (x, y) goes to (height-1-y, x): in a 4x2 picture the top-left (0,0) lands
        // at (1,0), the new top-right.
        nx = in.height - 1 - y;
        ny = x;
      } else if (degrees == 180) {
        nx = in.width - 1 - x;
        ny = in.height - 1 - y;
      } else {
        // At 270 degrees (x, y) goes to (y, width-1-x), so the top-left lands at the bottom-left.
        nx = y;
        ny = in.width - 1 - x;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * 3],
                  &in.pixels[(static_cast<std::size_t>(y) * in.width + x) * 3], 3);
    }
  }
  return out;
}

// The scaler writes whole vector blocks, past the end of a short row and of the last one, so
// its destination is a frame with FFmpeg's own alignment and padding; the rows are copied out.
Result<RgbImage, JobError> scale_to_rgb(const AVFrame* frame, std::uint32_t width,
                                        std::uint32_t height) {
  // An unsized source frame or target is refused before anything is allocated.
  if (frame->width <= 0 || frame->height <= 0 || width == 0 || height == 0) {
    return Err(job_error(media_ipc::FailureReason::PictureWithoutSize));
  }
  FramePtr rgb(av_frame_alloc());
  if (!rgb) return Err(av_failure(AVERROR(ENOMEM)));
  rgb->width = static_cast<int>(width);
  rgb->height = static_cast<int>(height);
  rgb->format = AV_PIX_FMT_RGB24;
  // An alignment of 0 lets FFmpeg choose it, so linesize may be larger than width*3.
  if (int rc = av_frame_get_buffer(rgb.get(), 0); rc < 0) return Err(av_failure(rc));
  SwsContext* sws = sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), rgb->width,
      rgb->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return Err(job_error(media_ipc::FailureReason::PictureNotConvertible));
  // sws_scale answers the number of rows it wrote to the target; fewer than the target height
  // counts as a failure.
  int rows =
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, rgb->data, rgb->linesize);
  sws_freeContext(sws);
  if (rows != rgb->height) return Err(job_error(media_ipc::FailureReason::PictureNotScalable));
  RgbImage img;
  img.width = width;
  img.height = height;
  // Rows are copied tightly, dropping the frame's padding: a width of 320 gives 960-byte rows even
  // when linesize[0] is larger.
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  img.pixels.resize(row * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(&img.pixels[y * row],
                rgb->data[0] + static_cast<std::ptrdiff_t>(y) * rgb->linesize[0], row);
  }
  return img;
}

}  // namespace

// The picture's display size fitted inside a box-by-box square. The width is stretched by the
// sample aspect, the sides swap for a quarter turn, and each side is rounded half up to at least
// 1. For example, 720x576 with aspect 16/15 and box 256 gives w = 768 and h = 576, so the result
// is 256 by round(576*256/768) = 192.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       double sample_aspect, int rotation,
                                                       std::uint32_t box) {
  // A zero, negative, NaN or infinite aspect counts as square pixels; the negated comparison also
  // catches NaN.
  if (!(sample_aspect > 0) || !std::isfinite(sample_aspect)) sample_aspect = 1.0;
  double w = static_cast<double>(width) * sample_aspect;
  double h = static_cast<double>(height);
  if (rotation == 90 || rotation == 270) std::swap(w, h);
  auto half_up = [](double v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(v + 0.5)));
  };
  // A picture that already fits is not enlarged.
  if (w <= box && h <= box) return {half_up(w), half_up(h)};
  if (w >= h) return {box, std::min(box, half_up(h * box / w))};
  return {std::min(box, half_up(w * box / h)), box};
}

// Negative sides are refused as well, and the refusal carries both sides. A side of zero passes
// here, because scale_to_rgb refuses unsized pictures.
Result<void, JobError> check_picture_size(std::int64_t width, std::int64_t height) {
  if (width > media_ipc::kMaxPictureSide || height > media_ipc::kMaxPictureSide || width < 0 ||
      height < 0) {
    JobError e = job_error(media_ipc::FailureReason::PictureTooLarge);
    e.width = width;
    e.height = height;
    return Err(std::move(e));
  }
  return {};
}

// Answers the upright frame scaled into `box`. Refusals come from the size checks, FFmpeg errors,
// or NoVideoFrame when no frame decodes.
Result<RgbImage, JobError> extract_video_frame(FileDescriptor file, std::uint32_t box) {
  auto input = open_media_input(std::move(file), kVideoDemuxers);
  if (!input) return Err(decode_error(std::move(input.error())));
  AVFormatContext* fmt = input->format();
  // Sizes the container declares are checked before any frame is decoded, and the decoders
  // that probing opens refuse larger pictures themselves.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (auto ok = check_picture_size(par->width, par->height); !ok) return Err(ok.error());
  }
  // Gives each stream a dictionary with max_pixels, so decoders opened while probing refuse larger
  // pictures. The dictionaries are freed whatever probing answers.
  std::vector<AVDictionary*> probe_options(fmt->nb_streams, nullptr);
  for (auto& o : probe_options) av_dict_set(&o, "max_pixels", kMaxPixels.c_str(), 0);
  int probed = avformat_find_stream_info(fmt, probe_options.data());
  for (auto& o : probe_options) av_dict_free(&o);
  if (probed < 0) return Err(av_failure(probed));
  const AVCodec* codec = nullptr;
  // Picks the best video stream and its decoder. A stream found without a decoder is reported as
  // AVERROR_DECODER_NOT_FOUND.
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) return Err(av_failure(index < 0 ? index : AVERROR_DECODER_NOT_FOUND));
  AVStream* st = fmt->streams[index];
  // Checked again because probing can fill in a size the container did not declare.
  if (auto ok = check_picture_size(st->codecpar->width, st->codecpar->height); !ok) {
    return Err(ok.error());
  }
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (!dec) return Err(av_failure(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_to_context(dec.get(), st->codecpar); rc < 0) {
    return Err(av_failure(rc));
  }
  // Thread count 0 is FFmpeg's request for an automatic count.
  dec->thread_count = 0;  // as many as the decoder likes
  AVDictionary* open_options = nullptr;
  av_dict_set(&open_options, "max_pixels", kMaxPixels.c_str(), 0);
  int opened = avcodec_open2(dec.get(), codec, &open_options);
  av_dict_free(&open_options);
  if (opened < 0) return Err(av_failure(opened));
  // The opened decoder's coded size is checked too, since it can differ from the stream's declared
  // size.
  if (auto ok = check_picture_size(dec->coded_width, dec->coded_height); !ok) {
    return Err(ok.error());
  }

  // The frame at min(1 s, a tenth of the duration) after the stream's start.
  const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  // fmt->duration is in microseconds: a 4 s clip gives 400 000, a 60 s clip gives 1 000 000, and
  // an unknown or zero duration gives 0, which means no seek.
  std::int64_t offset_us = 0;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    offset_us = std::min<std::int64_t>(1'000'000, fmt->duration / 10);
  }
  // The offset is rescaled from microseconds to the stream's time base and added to its start
  // time.
  const std::int64_t target = start + av_rescale_q(offset_us, AV_TIME_BASE_Q, st->time_base);
  // A backward seek lands on a keyframe at or before the target, and decoding runs forward from
  // there. The flush keeps any frame from before the seek out of the decoder.
  const bool seeked = offset_us > 0 && av_seek_frame(fmt, index, target, AVSEEK_FLAG_BACKWARD) >= 0;
  if (seeked) avcodec_flush_buffers(dec.get());

  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), last(av_frame_alloc());
  if (!pkt || !frame || !last) return Err(av_failure(AVERROR(ENOMEM)));
  // `have` means `last` holds a frame, `done` stops reading, and `last_error` keeps the latest
  // send error for the case where no frame decodes.
  bool have = false, done = false;
  int last_error = 0;
  std::optional<JobError> too_large;
  // Takes every frame the decoder has ready and keeps only the newest in `last`. It stops once a
  // frame has no timestamp or reaches the target, and on an oversize frame it records the refusal
  // instead.
  auto drain = [&]() {
    while (!done) {
      int rc = avcodec_receive_frame(dec.get(), frame.get());
      if (rc < 0) break;
      if (auto ok = check_picture_size(frame->width, frame->height); !ok) {
        too_large = ok.error();
        done = true;
        break;
      }
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), frame.get());
      have = true;
      std::int64_t pts = last->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || pts >= target) done = true;
    }
  };
  // Reads at most kMaxPackets packets and feeds only the chosen stream's ones. If no frame reached
  // the target, a null packet makes the decoder give out the frames it still holds.
  auto decode_on = [&]() {
    for (int packets = 0; !done && packets < kMaxPackets; ++packets) {
      int rc = av_read_frame(fmt, pkt.get());
      if (rc < 0) break;
      if (pkt->stream_index == index) {
        int sent = avcodec_send_packet(dec.get(), pkt.get());
        // Send errors other than EAGAIN are remembered but do not stop reading.
        if (sent < 0 && sent != AVERROR(EAGAIN)) last_error = sent;
        drain();
      }
      av_packet_unref(pkt.get());
    }
    if (!done && !too_large) {
      avcodec_send_packet(dec.get(), nullptr);
      drain();
    }
  };
  decode_on();
  // A seek can land past the last picture that decodes on its own (a short clip in a
  // container that seeks by bytes): the first picture from the start is shown then.
  if (!have && seeked && !too_large && avformat_seek_file(fmt, -1, INT64_MIN, 0, 0, 0) >= 0) {
    // Seeking to timestamp 0 with a range ending at 0 goes back to the file's start. The flush and
    // the cleared `done` let decoding run again from there.
    avcodec_flush_buffers(dec.get());
    done = false;
    decode_on();
  }
  // An oversize frame is reported even when an earlier frame was kept.
  if (too_large) return Err(std::move(*too_large));
  if (!have) {
    return Err(last_error ? av_failure(last_error)
                          : job_error(media_ipc::FailureReason::NoVideoFrame));
  }

  // For a quarter turn the scaler gets the sides swapped, so rotating afterwards gives w by h. For
  // example, 1920x1080 turned 90 with box 256 gives w = 144 and h = 256, so it is scaled to
  // 256x144 and then rotated to 144x256.
  const int rotation = display_rotation(st);
  AVRational sar = av_guess_sample_aspect_ratio(fmt, st, last.get());
  double aspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
  auto [w, h] = thumbnail_size(static_cast<std::uint32_t>(last->width),
                               static_cast<std::uint32_t>(last->height), aspect, rotation, box);
  const bool swap = rotation == 90 || rotation == 270;
  auto scaled = scale_to_rgb(last.get(), swap ? h : w, swap ? w : h);
  if (!scaled) return Err(std::move(scaled.error()));
  return rotate(*scaled, rotation);
}

// TurboJPEG at quality 75 with 4:2:0 subsampling. A pitch of 0 means rows of width*3 bytes, as
// scale_to_rgb writes them. TurboJPEG's buffer is copied into the string and freed on both paths.
Result<std::string, std::string> encode_jpeg(const RgbImage& image) {
  tjhandle handle = tjInitCompress();
  if (!handle) return Err(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                       static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_420, 75, 0);
  Result<std::string, std::string> out = Err(std::string());
  if (rc != 0) {
    out = Err(std::string(tjGetErrorStr2(handle)));
  } else {
    out = std::string(reinterpret_cast<const char*>(jpeg), size);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

Result<Thumbnail, JobError> make_thumbnail(FileDescriptor file, std::uint32_t box) {
  // A box of 0 or above kMaxPictureSide is refused, with the box as the count, before the file is
  // opened.
  if (box == 0 || box > media_ipc::kMaxPictureSide) {
    JobError e = job_error(media_ipc::FailureReason::NoThumbnailFits);
    e.count = box;
    return Err(std::move(e));
  }
  auto frame = extract_video_frame(std::move(file), box);
  if (!frame) return Err(std::move(frame.error()));
  auto jpeg = encode_jpeg(*frame);
  if (!jpeg) {
    JobError e = decode_error(std::move(jpeg.error()));
    // An encoder failure keeps TurboJPEG's words but is marked as the Encode step.
    e.step = media_ipc::FailureStep::Encode;
    return Err(std::move(e));
  }
  // The size sent is that of the rotated frame, which is what the JPEG shows.
  return Thumbnail{frame->width, frame->height, std::move(*jpeg)};
}

}  // namespace zephyn::media_helper
