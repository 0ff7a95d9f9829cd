/*
 * Turns the protocol's requests, frame headers and failure records into bytes and back, and words
 * failures for callers. Every number goes through put_at and get_u32 as little-endian whatever the
 * host's byte order, so both sides read the same values. A request is a fixed 24 bytes guarded by
 * its magic word. A failure record is eight 32-bit words followed by free text. Decoding refuses
 * reasons this side does not know, and failure_cause then turns the record into the text a caller
 * sees.
 */
#include "media_ipc/wire.h"

#include <fmt/format.h>

namespace zephyn::media_ipc {
namespace {

// The lowest byte comes first: 0x01020304 becomes the bytes 04 03 02 01 at p[0..3]. The caller
// provides four writable bytes.
void put_at(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// The inverse of put_at: the bytes 04 03 02 01 read back as 0x01020304. It reads exactly four
// bytes from p, so the caller must already have checked the length.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_u32(std::string& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_at(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

// The magic is at offset 0 and the kind at 4, then the four args at 8, 12, 16 and 20, filling
// exactly kRequestBytes (24).
std::array<std::uint8_t, kRequestBytes> encode_request(const Request& r) {
  std::array<std::uint8_t, kRequestBytes> out{};
  put_at(out.data(), kRequestMagic);
  put_at(out.data() + 4, static_cast<std::uint32_t>(r.kind));
  for (std::size_t i = 0; i < r.args.size(); ++i) put_at(out.data() + 8 + 4 * i, r.args[i]);
  return out;
}

std::optional<Request> decode_request(std::span<const std::uint8_t> bytes) {
  // Anything but exactly 24 bytes, or a first word other than this side's magic, is no request. A
  // helper of another protocol version fails here.
  if (bytes.size() != kRequestBytes || get_u32(bytes.data()) != kRequestMagic) return std::nullopt;
  Request r;
  // The kind is taken as sent: a number that names no JobKind still decodes, because only the
  // length and the magic are checked.
  r.kind = static_cast<JobKind>(get_u32(bytes.data() + 4));
  for (std::size_t i = 0; i < r.args.size(); ++i) r.args[i] = get_u32(bytes.data() + 8 + 4 * i);
  return r;
}

// The header is eight bytes, the kind word and then the payload length; the payload is not part of
// it.
std::array<std::uint8_t, kFrameHeaderBytes> encode_frame_header(FrameKind kind,
                                                                std::uint32_t length) {
  std::array<std::uint8_t, kFrameHeaderBytes> out{};
  put_at(out.data(), static_cast<std::uint32_t>(kind));
  put_at(out.data() + 4, length);
  return out;
}

std::string image_too_large_cause(std::uint64_t width, std::uint64_t height) {
  return fmt::format("{}×{} pixels is more than 16384×16384 or 256 MiB", width, height);
}

namespace {

// Step and reason take one word each, and width, height and count take two words each, so 2 + 6 =
// 8 words. The fixed part of a record is therefore 32 bytes before the detail.
constexpr std::size_t kFailureWords = 8;

// The low word comes first, matching get_u64: 0x100000002 is written as the words 2 then 1.
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  return std::uint64_t{get_u32(p)} | std::uint64_t{get_u32(p + 4)} << 32;
}

}  // namespace

std::string encode_failure(const Failure& f) {
  std::string out;
  out.reserve(4 * kFailureWords + f.detail.size());
  put_u32(out, static_cast<std::uint32_t>(f.step));
  put_u32(out, static_cast<std::uint32_t>(f.reason));
  // The signed sizes travel as their unsigned bit patterns: -1 goes out as all ones, and
  // decode_failure's cast back gives -1 again.
  put_u64(out, static_cast<std::uint64_t>(f.width));
  put_u64(out, static_cast<std::uint64_t>(f.height));
  put_u64(out, f.count);
  out += f.detail;
  return out;
}

std::optional<Failure> decode_failure(std::string_view payload) {
  // A payload shorter than the 32-byte fixed part is no record; exactly 32 bytes is a record with
  // an empty detail.
  if (payload.size() < 4 * kFailureWords) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  const std::uint32_t reason = get_u32(p + 4);
  // Zero and any value past kLastFailureReason (23) are refused, so an unknown reason from a newer
  // helper reads as no record rather than as an unnamed enum value.
  if (reason == 0 || reason > kLastFailureReason) return std::nullopt;
  Failure f;
  f.step = static_cast<FailureStep>(get_u32(p));
  f.reason = static_cast<FailureReason>(reason);
  f.width = static_cast<std::int64_t>(get_u64(p + 8));
  f.height = static_cast<std::int64_t>(get_u64(p + 16));
  f.count = get_u64(p + 24);
  // Everything after byte 32 is copied into the detail.
  f.detail = payload.substr(4 * kFailureWords);
  return f;
}

std::string failure_cause(const Failure& f) {
  switch (f.reason) {
    case FailureReason::Worded:
      return f.detail;
    case FailureReason::NoThumbnailFits:
      return fmt::format("no thumbnail fits a box of {}", f.count);
    case FailureReason::PictureTooLarge:
      return fmt::format("picture too large ({}×{})", f.width, f.height);
    case FailureReason::NoVideoFrame:
      return "no video frame could be decoded";
    case FailureReason::PictureWithoutSize:
      return "the decoded picture has no size";
    case FailureReason::PictureNotConvertible:
      return "the decoded picture format cannot be converted";
    case FailureReason::PictureNotScalable:
      return "the decoded picture cannot be scaled";
    case FailureReason::ImageDataTooLarge:
      return fmt::format("{} bytes of image data is more than 256 MiB", f.count);
    case FailureReason::ImageTooLarge:
      return image_too_large_cause(static_cast<std::uint64_t>(f.width),
                                   static_cast<std::uint64_t>(f.height));
    case FailureReason::UnknownImageFormat:
      return "unknown image format";
    case FailureReason::TruncatedHeader:
      return "truncated header";
    case FailureReason::CorruptJpegMarkers:
      return "corrupt JPEG markers";
    case FailureReason::NoFrameHeader:
      return "no frame header";
    case FailureReason::IconWithoutPictures:
      return "an icon without pictures";
    case FailureReason::ImageCutShort:
      return "the file is cut short";
    case FailureReason::NoPicture:
      return "no picture in the data";
    case FailureReason::EmptyPicture:
      return "empty picture";
    case FailureReason::UnsupportedPixelFormat:
      return "unsupported pixel format";
    case FailureReason::UnsupportedOutputFormat:
      return "unsupported output format";
    case FailureReason::UnknownJob:
      return fmt::format("the media helper has no job of kind {}", f.count);
    case FailureReason::TooManyJobs:
      return "the media helper has too many jobs at once";
    case FailureReason::OutOfMemory:
      return "out of memory (the media helper's limit was reached)";
    case FailureReason::ProgramGone:
      return "the program stopped reading";
  }
  // This is reached only for a reason value outside the named ones, which decode_failure never
  // yields; the detail is then the only text left.
  return f.detail;
}

}  // namespace zephyn::media_ipc
