// FFmpeg's entry points, forwarded to its libraries opened at the first thumbnail or sound.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/dynamic_library.h"
#include "desktops/media_libraries.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace zephyn::desktops {
namespace {

// clang-format off
#define AVUTIL_ENTRY_POINTS(X)                                                                 \
  X(av_channel_layout_copy) X(av_channel_layout_default) X(av_channel_layout_uninit)           \
  X(av_dict_free) X(av_dict_set) X(av_display_rotation_get) X(av_frame_alloc) X(av_frame_free) \
  X(av_frame_move_ref) X(av_frame_unref) X(av_free) X(av_freep) X(av_malloc) X(av_rescale_q)   \
  X(av_strerror)
// Each entry-point list is expanded twice: inside its struct with ZEPHYN_ENTRY_POINT and inside
// its loader's lambda with ZEPHYN_BIND_ENTRY_POINT. Declaring and binding therefore always cover
// the same names. A new name also needs its own forwarder further down, written by hand.
#define AVCODEC_ENTRY_POINTS(X)                                                     \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(avcodec_alloc_context3) \
  X(avcodec_flush_buffers) X(avcodec_free_context) X(avcodec_open2)                 \
  X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet)
// The libavformat functions used for opening input, custom I/O, stream lookup and reading packets.
#define AVFORMAT_ENTRY_POINTS(X)                                                           \
  X(av_find_best_stream) X(av_guess_sample_aspect_ratio) X(av_read_frame) X(av_seek_frame) \
  X(av_stream_get_side_data) X(avformat_alloc_context) X(avformat_close_input)             \
  X(avformat_find_stream_info) X(avformat_open_input) X(avio_alloc_context)                \
  X(avio_context_free)
// The libswscale functions used to convert decoded video frames; only video decoding loads this
// library.
#define SWSCALE_ENTRY_POINTS(X)                     \
  X(sws_freeContext) X(sws_getContext) X(sws_scale)
// The libswresample functions used to convert audio; only audio decoding loads this library.
#define SWRESAMPLE_ENTRY_POINTS(X)                                                     \
  X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_get_out_samples) X(swr_init)
// clang-format on

struct AvUtil {
  // One member per listed name; the forwarders call these members under the same names as the
  // FFmpeg functions.
  AVUTIL_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};
struct AvCodec {
  AVCODEC_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};
struct AvFormat {
  AVFORMAT_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};
struct SwScale {
  SWSCALE_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};
struct SwResample {
  SWRESAMPLE_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};

// The function-local static opens the library at the first call and keeps the result for the rest
// of the run. C++ makes that first initialization thread-safe. A load that returns without loading
// is also kept, so later calls do not try again.
const LibraryApi<AvUtil>& avutil() {
  // The soname fixes one major release, so the prototypes in the included headers must match that
  // release's ABI.
  static const auto api = load_library<AvUtil>("libavutil.so.57", [](auto& library, auto& api) {
    AVUTIL_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT)
  });
  return api;
}
// Loaded on first use like avutil(); the result is cached for the process.
const LibraryApi<AvCodec>& avcodec() {
  static const auto api = load_library<AvCodec>("libavcodec.so.59", [](auto& library, auto& api) {
    AVCODEC_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT)
  });
  return api;
}
// Loaded on first use like avutil(); the result is cached for the process.
const LibraryApi<AvFormat>& avformat() {
  static const auto api = load_library<AvFormat>("libavformat.so.59", [](auto& library, auto& api) {
    AVFORMAT_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT)
  });
  return api;
}
// Loaded on first use like avutil(); the result is cached for the process.
const LibraryApi<SwScale>& swscale() {
  static const auto api = load_library<SwScale>("libswscale.so.6", [](auto& library, auto& api) {
    SWSCALE_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT)
  });
  return api;
}
// Loaded on first use like avutil(); the result is cached for the process.
const LibraryApi<SwResample>& swresample() {
  static const auto api = load_library<SwResample>(
      "libswresample.so.4",
      [](auto& library, auto& api) { SWRESAMPLE_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT) });
  return api;
}

// The answer of a forwarder whose library is missing, as FFmpeg reports a missing feature.
constexpr int kMissing = AVERROR(ENOSYS);

// The fold walks the libraries in argument order and records only the first one that is not
// loaded, because the empty() test stops later ones from overwriting the error. Every library has
// already been opened by the time this runs.
template <class... Api>
Result<void, std::string> first_missing(const Api&... apis) {
  std::string error;
  ((error.empty() && !apis.loaded() ? void(error = apis.error) : void()), ...);
  if (!error.empty()) return Err(std::move(error));
  return {};
}

}  // namespace

// All four calls are evaluated as arguments before first_missing runs, so each library is opened
// even when an earlier one failed. The error reported is the first failure in the order avutil,
// avcodec, avformat, swscale.
Result<void, std::string> load_video_decoding() {
  return first_missing(avutil(), avcodec(), avformat(), swscale());
}

// Shares avutil, avcodec and avformat with video decoding, so whichever of the two loads first
// opens those libraries for both.
Result<void, std::string> load_audio_decoding() {
  return first_missing(avutil(), avcodec(), avformat(), swresample());
}

}  // namespace zephyn::desktops

using zephyn::desktops::avcodec;
using zephyn::desktops::avformat;
using zephyn::desktops::avutil;
using zephyn::desktops::kMissing;
using zephyn::desktops::swresample;
using zephyn::desktops::swscale;

// libavutil

ZEPHYN_FORWARDER int av_channel_layout_copy(AVChannelLayout* dst, const AVChannelLayout* src) {
  // These definitions redeclare functions that the FFmpeg headers declared inside extern "C", so
  // they keep C linkage and FFmpeg's exact names. Callers built against the headers therefore
  // resolve to them. When the library is not loaded, int results are kMissing, pointer results are
  // null and void functions do nothing, so callers' usual error checks cover a missing library.
  return avutil().loaded() ? avutil().av_channel_layout_copy(dst, src) : kMissing;
}
ZEPHYN_FORWARDER void av_channel_layout_default(AVChannelLayout* layout, int channels) {
  if (avutil().loaded()) avutil().av_channel_layout_default(layout, channels);
}
ZEPHYN_FORWARDER void av_channel_layout_uninit(AVChannelLayout* layout) {
  if (avutil().loaded()) avutil().av_channel_layout_uninit(layout);
}
ZEPHYN_FORWARDER void av_dict_free(AVDictionary** m) {
  if (avutil().loaded()) avutil().av_dict_free(m);
}
ZEPHYN_FORWARDER int av_dict_set(AVDictionary** pm, const char* key, const char* value, int flags) {
  return avutil().loaded() ? avutil().av_dict_set(pm, key, value, flags) : kMissing;
}
ZEPHYN_FORWARDER double av_display_rotation_get(const int32_t matrix[9]) {
  // NAN is returned when the library is absent; callers must test it with std::isnan, since every
  // comparison with NaN is false.
  return avutil().loaded() ? avutil().av_display_rotation_get(matrix) : NAN;
}
ZEPHYN_FORWARDER AVFrame* av_frame_alloc(void) {
  return avutil().loaded() ? avutil().av_frame_alloc() : nullptr;
}
ZEPHYN_FORWARDER void av_frame_free(AVFrame** frame) {
  if (avutil().loaded()) avutil().av_frame_free(frame);
}
ZEPHYN_FORWARDER void av_frame_move_ref(AVFrame* dst, AVFrame* src) {
  if (avutil().loaded()) avutil().av_frame_move_ref(dst, src);
}
ZEPHYN_FORWARDER void av_frame_unref(AVFrame* frame) {
  if (avutil().loaded()) avutil().av_frame_unref(frame);
}
ZEPHYN_FORWARDER void av_free(void* ptr) {
  if (avutil().loaded()) avutil().av_free(ptr);
}
ZEPHYN_FORWARDER void av_freep(void* ptr) {
  // When avutil is not loaded, the pointed-to pointer is left as it is rather than set to null.
  if (avutil().loaded()) avutil().av_freep(ptr);
}
ZEPHYN_FORWARDER void* av_malloc(size_t size) {
  return avutil().loaded() ? avutil().av_malloc(size) : nullptr;
}
ZEPHYN_FORWARDER int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq) {
  // av_rescale_q has no error value in its int64 result, so a missing library yields timestamps of
  // 0.
  return avutil().loaded() ? avutil().av_rescale_q(a, bq, cq) : 0;
}
// When the library is missing, the buffer is filled with the load failure text, so logging
// kMissing tells which library failed. "%s" keeps that text from being read as a format string,
// and snprintf truncates it to errbuf_size. The message comes only from avutil: if avutil loaded
// but avcodec did not, kMissing is described as FFmpeg's ENOSYS text.
ZEPHYN_FORWARDER int av_strerror(int errnum, char* errbuf, size_t errbuf_size) {
  if (avutil().loaded()) return avutil().av_strerror(errnum, errbuf, errbuf_size);
  if (errbuf_size > 0) std::snprintf(errbuf, errbuf_size, "%s", avutil().error.c_str());
  return kMissing;
}

// libavcodec

ZEPHYN_FORWARDER AVPacket* av_packet_alloc(void) {
  return avcodec().loaded() ? avcodec().av_packet_alloc() : nullptr;
}
ZEPHYN_FORWARDER void av_packet_free(AVPacket** pkt) {
  if (avcodec().loaded()) avcodec().av_packet_free(pkt);
}
ZEPHYN_FORWARDER void av_packet_unref(AVPacket* pkt) {
  if (avcodec().loaded()) avcodec().av_packet_unref(pkt);
}
ZEPHYN_FORWARDER AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
  return avcodec().loaded() ? avcodec().avcodec_alloc_context3(codec) : nullptr;
}
ZEPHYN_FORWARDER void avcodec_flush_buffers(AVCodecContext* ctx) {
  if (avcodec().loaded()) avcodec().avcodec_flush_buffers(ctx);
}
ZEPHYN_FORWARDER void avcodec_free_context(AVCodecContext** ctx) {
  if (avcodec().loaded()) avcodec().avcodec_free_context(ctx);
}
ZEPHYN_FORWARDER int avcodec_open2(AVCodecContext* ctx, const AVCodec* codec,
                                   AVDictionary** options) {
  return avcodec().loaded() ? avcodec().avcodec_open2(ctx, codec, options) : kMissing;
}
ZEPHYN_FORWARDER int avcodec_parameters_to_context(AVCodecContext* ctx,
                                                   const AVCodecParameters* par) {
  return avcodec().loaded() ? avcodec().avcodec_parameters_to_context(ctx, par) : kMissing;
}
ZEPHYN_FORWARDER int avcodec_receive_frame(AVCodecContext* ctx, AVFrame* frame) {
  // kMissing is neither AVERROR(EAGAIN) nor AVERROR_EOF, so a receive loop that only waits on
  // those two ends with an error instead of spinning.
  return avcodec().loaded() ? avcodec().avcodec_receive_frame(ctx, frame) : kMissing;
}
ZEPHYN_FORWARDER int avcodec_send_packet(AVCodecContext* ctx, const AVPacket* pkt) {
  // Negative like any send failure, so the packet is not consumed and the caller's decode fails.
  return avcodec().loaded() ? avcodec().avcodec_send_packet(ctx, pkt) : kMissing;
}

// libavformat

ZEPHYN_FORWARDER int av_find_best_stream(AVFormatContext* ic, enum AVMediaType type,
                                         int wanted_stream, int related_stream,
                                         const AVCodec** decoder, int flags) {
  // Negative, so a caller testing for a stream index below zero treats it as no stream found and
  // leaves *decoder as it was.
  return avformat().loaded() ? avformat().av_find_best_stream(ic, type, wanted_stream,
                                                              related_stream, decoder, flags)
                             : kMissing;
}
ZEPHYN_FORWARDER AVRational av_guess_sample_aspect_ratio(AVFormatContext* format, AVStream* stream,
                                                         AVFrame* frame) {
  // 0/1 has a zero numerator, which callers can test before using the ratio, and a denominator of
  // 1 is never a zero divisor.
  return avformat().loaded() ? avformat().av_guess_sample_aspect_ratio(format, stream, frame)
                             : AVRational{0, 1};
}
ZEPHYN_FORWARDER int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
  // Not AVERROR_EOF, so a read loop ends with an error rather than treating the file as finished.
  return avformat().loaded() ? avformat().av_read_frame(s, pkt) : kMissing;
}
ZEPHYN_FORWARDER int av_seek_frame(AVFormatContext* s, int stream, int64_t timestamp, int flags) {
  return avformat().loaded() ? avformat().av_seek_frame(s, stream, timestamp, flags) : kMissing;
}
ZEPHYN_FORWARDER uint8_t* av_stream_get_side_data(const AVStream* stream,
                                                  enum AVPacketSideDataType type, size_t* size) {
  // *size is not written on this path, so only the null return may be trusted.
  return avformat().loaded() ? avformat().av_stream_get_side_data(stream, type, size) : nullptr;
}
ZEPHYN_FORWARDER AVFormatContext* avformat_alloc_context(void) {
  return avformat().loaded() ? avformat().avformat_alloc_context() : nullptr;
}
ZEPHYN_FORWARDER void avformat_close_input(AVFormatContext** s) {
  // Nothing to close, because avformat_alloc_context returned null while the library was missing.
  if (avformat().loaded()) avformat().avformat_close_input(s);
}
ZEPHYN_FORWARDER int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options) {
  return avformat().loaded() ? avformat().avformat_find_stream_info(ic, options) : kMissing;
}
ZEPHYN_FORWARDER int avformat_open_input(AVFormatContext** ps, const char* url,
                                         const AVInputFormat* fmt, AVDictionary** options) {
  // *ps is left unchanged; with the library missing it can only hold null from
  // avformat_alloc_context.
  return avformat().loaded() ? avformat().avformat_open_input(ps, url, fmt, options) : kMissing;
}
ZEPHYN_FORWARDER AVIOContext* avio_alloc_context(
    unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
    int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
    int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
    int64_t (*seek)(void* opaque, int64_t offset, int whence)) {
  return avformat().loaded()
             ? avformat().avio_alloc_context(buffer, buffer_size, write_flag, opaque, read_packet,
                                             write_packet, seek)
             : nullptr;
}
ZEPHYN_FORWARDER void avio_context_free(AVIOContext** s) {
  if (avformat().loaded()) avformat().avio_context_free(s);
}

// libswscale

ZEPHYN_FORWARDER void sws_freeContext(struct SwsContext* c) {
  if (swscale().loaded()) swscale().sws_freeContext(c);
}
ZEPHYN_FORWARDER struct SwsContext* sws_getContext(int src_w, int src_h,
                                                   enum AVPixelFormat src_format, int dst_w,
                                                   int dst_h, enum AVPixelFormat dst_format,
                                                   int flags, SwsFilter* src_filter,
                                                   SwsFilter* dst_filter, const double* param) {
  return swscale().loaded()
             ? swscale().sws_getContext(src_w, src_h, src_format, dst_w, dst_h, dst_format, flags,
                                        src_filter, dst_filter, param)
             : nullptr;
}
ZEPHYN_FORWARDER int sws_scale(struct SwsContext* c, const uint8_t* const src[],
                               const int src_stride[], int src_y, int src_h, uint8_t* const dst[],
                               const int dst_stride[]) {
  // A negative result cannot be mistaken for a slice height, which is never negative.
  return swscale().loaded() ? swscale().sws_scale(c, src, src_stride, src_y, src_h, dst, dst_stride)
                            : kMissing;
}

// libswresample

ZEPHYN_FORWARDER int swr_alloc_set_opts2(struct SwrContext** ps, AVChannelLayout* out_layout,
                                         enum AVSampleFormat out_format, int out_rate,
                                         AVChannelLayout* in_layout, enum AVSampleFormat in_format,
                                         int in_rate, int log_offset, void* log_ctx) {
  // *ps is left unchanged, so a caller must not free a context that was never created.
  return swresample().loaded()
             ? swresample().swr_alloc_set_opts2(ps, out_layout, out_format, out_rate, in_layout,
                                                in_format, in_rate, log_offset, log_ctx)
             : kMissing;
}
ZEPHYN_FORWARDER int swr_convert(struct SwrContext* s, uint8_t** out, int out_count,
                                 const uint8_t** in, int in_count) {
  return swresample().loaded() ? swresample().swr_convert(s, out, out_count, in, in_count)
                               : kMissing;
}
ZEPHYN_FORWARDER void swr_free(struct SwrContext** s) {
  if (swresample().loaded()) swresample().swr_free(s);
}
ZEPHYN_FORWARDER int swr_get_out_samples(struct SwrContext* s, int in_samples) {
  // A negative result must be checked before it is used as a buffer size for the converted
  // samples.
  return swresample().loaded() ? swresample().swr_get_out_samples(s, in_samples) : kMissing;
}
ZEPHYN_FORWARDER int swr_init(struct SwrContext* s) {
  // kMissing makes initialization fail, so no conversion runs on an unset context.
  return swresample().loaded() ? swresample().swr_init(s) : kMissing;
}
