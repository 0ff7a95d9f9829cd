/*
 * Decodes PNG, JPEG, GIF, BMP and ICO pictures with gdk-pixbuf, after checks of its own. The type
 * comes from the leading bytes. The declared sizes, every picture of an icon included, are read
 * from the headers and checked against the size limits. PNG and JPEG files must reach their end
 * marker before any loader sees the data. DecodedImage keeps the decoded pixbuf by reference. Its
 * for_each_piece hands out RGBA rows in pieces of bounded size, straight from the pixbuf when the
 * rows already fit and converted otherwise. prepare_image_decoding must run before the sandbox
 * closes the disk.
 */
#include "media_helper/image_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "media_ipc/wire.h"

namespace zephyn::media_helper {
namespace {

// These are the gdk-pixbuf loader names, the same strings that type_of returns.
constexpr const char* kTypes[] = {"png", "jpeg", "gif", "bmp", "ico"};

struct Size {
  std::uint64_t width = 0, height = 0;
};

// A big-endian unsigned value of up to 4 bytes: the bytes 01 02 give 258.
std::uint32_t be(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}
// The little-endian counterpart: the bytes 01 02 give 513.
std::uint32_t le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t magnitude(std::uint32_t v) {  // of a signed 32-bit value (BMP's upside-down rows)
  const auto s = static_cast<std::int32_t>(v);
  // 0xFFFFFF9C, which is -100, gives 100. The negation is done in 64 bits, so INT32_MIN gives
  // 2147483648 without overflow.
  return s < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(s)) : v;
}

// False whenever `b` does not hold the whole of `magic` at `at`, so callers need no bounds check
// of their own.
bool starts(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Chooses the format by the leading bytes alone; nullptr makes decode_image refuse the data as an
// unknown format.
const char* type_of(std::span<const std::uint8_t> b) {
  if (starts(b, "\x89PNG\r\n\x1a\n")) return "png";
  if (starts(b, "\xff\xd8\xff")) return "jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "gif";
  if (starts(b, "BM")) return "bmp";
  // The explicit length keeps the embedded zero bytes, where a plain literal would end at the
  // first one.
  if (starts(b, std::string_view("\0\0\1\0", 4))) return "ico";
  return nullptr;
}

using Sizes = Result<std::vector<Size>, media_ipc::FailureReason>;

// `at` lets ico_sizes read a PNG embedded in an icon. The chunk type is checked at offset 12,
// after the 8-byte signature and the 4-byte length, and width and height are read from the data at
// 16 and 20.
Sizes png_size(std::span<const std::uint8_t> b, std::size_t at = 0) {
  if (b.size() < at + 24 || !starts(b, "IHDR", at + 12))
    return Err(media_ipc::FailureReason::TruncatedHeader);
  return std::vector<Size>{{be(&b[at + 16], 4), be(&b[at + 20], 4)}};
}

// The frame header (SOFn) of the first frame, found by walking the marker segments.
Sizes jpeg_size(std::span<const std::uint8_t> b) {
  // The walk starts past the 2-byte marker that opens the file.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xff) return Err(media_ipc::FailureReason::CorruptJpegMarkers);
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (marker == 0xd9 || marker == 0xda) break;  // end, or scan data before any frame header
    const bool frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    // The height field comes before the width: after the marker, the 2-byte length and one more
    // byte, the height is at at+5 and the width at at+7.
    if (frame) {
      if (at + 9 > b.size()) break;
      return std::vector<Size>{{be(&b[at + 7], 2), be(&b[at + 5], 2)}};
    }
    // Other segments are skipped by their 2-byte length, which counts itself but not the marker: a
    // length of 16 at offset 100 moves the walk on to 118.
    at += 2 + be(&b[at + 2], 2);
  }
  return Err(media_ipc::FailureReason::NoFrameHeader);
}

Sizes gif_size(std::span<const std::uint8_t> b) {
  // The width and height are little-endian at offsets 6 and 8, right after the 6-byte signature.
  if (b.size() < 10) return Err(media_ipc::FailureReason::TruncatedHeader);
  return std::vector<Size>{{le(&b[6], 2), le(&b[8], 2)}};
}

// The size in a BMP's info header at `at` (a DIB inside an icon has twice its height).
Sizes dib_size(std::span<const std::uint8_t> b, std::size_t at, bool in_icon) {
  if (b.size() < at + 4) return Err(media_ipc::FailureReason::TruncatedHeader);
  const std::uint32_t header = le(&b[at], 4);
  // A 12-byte header holds 16-bit width and height; longer headers hold signed 32-bit values.
  if (header == 12) {
    if (b.size() < at + 8) return Err(media_ipc::FailureReason::TruncatedHeader);
    // In an icon a declared height of 64 gives a picture 32 high.
    return std::vector<Size>{{le(&b[at + 4], 2), le(&b[at + 6], 2) / (in_icon ? 2u : 1u)}};
  }
  if (b.size() < at + 12) return Err(media_ipc::FailureReason::TruncatedHeader);
  return std::vector<Size>{
      {magnitude(le(&b[at + 4], 4)), magnitude(le(&b[at + 8], 4)) / (in_icon ? 2u : 1u)}};
}

// Every picture of an icon, by its directory entry and by the picture's own header.
Sizes ico_sizes(std::span<const std::uint8_t> b) {
  if (b.size() < 6) return Err(media_ipc::FailureReason::TruncatedHeader);
  // The count is at offset 4; each directory entry is 16 bytes long and follows the 6-byte header.
  const std::uint32_t count = le(&b[4], 2);
  if (count == 0) return Err(media_ipc::FailureReason::IconWithoutPictures);
  // 16ull keeps the product from overflowing. A count of 3 needs at least 54 bytes.
  if (b.size() < 6 + 16ull * count) return Err(media_ipc::FailureReason::TruncatedHeader);
  std::vector<Size> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[6 + 16 * i];
    // A size byte of 0 in the directory stands for 256.
    out.push_back({e[0] == 0 ? 256u : e[0], e[1] == 0 ? 256u : e[1]});
    const std::uint64_t offset = le(e + 12, 4);
    // A picture whose offset lies outside the file, or whose own header cannot be read, adds only
    // its directory size and does not fail the icon.
    if (offset >= b.size()) continue;
    auto own =
        starts(b, "\x89PNG\r\n\x1a\n", offset) ? png_size(b, offset) : dib_size(b, offset, true);
    if (own) out.insert(out.end(), own->begin(), own->end());
  }
  return out;
}

// The type always comes from type_of, so anything not matched here is an icon.
Sizes sizes_of(std::string_view type, std::span<const std::uint8_t> b) {
  if (type == "png") return png_size(b);
  if (type == "jpeg") return jpeg_size(b);
  if (type == "gif") return gif_size(b);
  // A BMP's info header follows its 14-byte file header.
  if (type == "bmp") return dib_size(b, 14, false);
  return ico_sizes(b);
}

// Whether the file runs to its end marker: a cut file is refused, not shown half decoded (the
// loaders take what is there without a word). PNG: the IEND chunk; JPEG: the end of image
// after the first scan (inside a scan a 0xFF byte is followed by 0x00 or a restart marker).
bool png_complete(std::span<const std::uint8_t> b) {
  // Each chunk is its length, type, data and 4-byte CRC, so 12 bytes plus the data: a 13-byte
  // chunk at 8 leads to the next one at 33. The 64-bit position keeps a huge declared length from
  // wrapping.
  std::uint64_t at = 8;
  while (at + 8 <= b.size()) {
    // The end chunk counts only when it is whole, its CRC included.
    if (starts(b, "IEND", at + 4)) return at + 12 <= b.size();
    at += 12 + std::uint64_t{be(&b[at], 4)};
  }
  return false;
}

// The same marker walk as jpeg_size, but each length is checked, and the search for the end marker
// starts after the first scan's header.
bool jpeg_complete(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xff) return false;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xff) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const std::uint32_t length = be(&b[at + 2], 2);
    // A length below 2 cannot cover its own field, and it would stall the walk or move it
    // backwards.
    if (length < 2) return false;
    at += 2 + length;
    if (marker == 0xda) {
      // Within the scan data the first end marker ends the search; the bytes after it are not
      // looked at.
      for (; at + 1 < b.size(); ++at)
        if (b[at] == 0xff && b[at + 1] == 0xd9) return true;
      return false;
    }
  }
  return false;
}

// The product counts four bytes per pixel, as for_each_piece hands them out. The side checks come
// first and keep the product from overflowing. A square picture of 8192 per side is exactly 256
// MiB and passes; 8193 is refused.
bool too_large(std::uint64_t width, std::uint64_t height) {
  return width > kMaxImageSide || height > kMaxImageSide || width * height * 4 > kMaxImageBytes;
}

// The program words these refusals (and the job's refusal of too many bytes) with these limits.
static_assert(kMaxImageSide == 16384 && kMaxImageBytes == 256ull << 20);
// The refusal carries the declared or decoded size so that the program can word it.
ImageRefusal too_large_refusal(std::uint64_t width, std::uint64_t height) {
  ImageRefusal r =
      job_error(media_ipc::FailureReason::ImageTooLarge, media_ipc::FailureStep::TooLarge);
  r.width = static_cast<std::int64_t>(width);
  r.height = static_cast<std::int64_t>(height);
  return r;
}

// Takes ownership of `error` and frees it. The fallback text covers a failure that came without a
// GError or without a message.
std::string message_of(GError* error, const char* fallback) {
  std::string out = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return out;
}

}  // namespace

void prepare_image_decoding() {
  for (const char* type : kTypes) {
    // Creating a loader makes gdk-pixbuf open that type's module now. Closing a loader that was
    // given no data fails, and that error is dropped.
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr)) {
      GError* ignored = nullptr;
      gdk_pixbuf_loader_close(loader, &ignored);
      if (ignored) g_error_free(ignored);
      g_object_unref(loader);
    }
  }
}

Result<DecodedImage, ImageRefusal> decode_image(std::span<const std::uint8_t> bytes) {
  auto invalid = [](media_ipc::FailureReason why) { return Err(job_error(why)); };
  auto worded = [](std::string why) { return Err(decode_error(std::move(why))); };
  const char* type = type_of(bytes);
  if (!type) return invalid(media_ipc::FailureReason::UnknownImageFormat);
  auto sizes = sizes_of(type, bytes);
  if (!sizes) return invalid(sizes.error());
  // Each size, each picture of an icon included, is checked before the loader allocates anything.
  for (const auto& s : *sizes) {
    if (too_large(s.width, s.height)) return Err(too_large_refusal(s.width, s.height));
  }

  if ((type == std::string_view("png") && !png_complete(bytes)) ||
      (type == std::string_view("jpeg") && !jpeg_complete(bytes)))
    return invalid(media_ipc::FailureReason::ImageCutShort);

  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, void (*)(GdkPixbufLoader*)> loader(
      gdk_pixbuf_loader_new_with_type(type, &error), [](GdkPixbufLoader* l) { g_object_unref(l); });
  if (!loader) return worded(message_of(error, "no decoder for the format"));
  // The whole buffer goes to the loader in one write.
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  GError* close_error = nullptr;
  // Closed in any case: the loader wants it before it goes.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_error : nullptr);
  if (!written) return worded(message_of(error, "the data could not be decoded"));
  if (!closed) return worded(message_of(close_error, "the data ends too early"));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // A loader that closed without error may still have made no pixbuf.
  if (!pixbuf) return invalid(media_ipc::FailureReason::NoPicture);

  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (width <= 0 || height <= 0) return invalid(media_ipc::FailureReason::EmptyPicture);
  // Checked again on the decoded size, which can differ from what the headers declared.
  if (too_large(width, height)) return Err(too_large_refusal(width, height));
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4))
    return invalid(media_ipc::FailureReason::UnsupportedPixelFormat);
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  // The pixbuf is kept, not copied: its rows go out as they are where they are RGBA already.
  out.owner_ = std::shared_ptr<const void>(
      g_object_ref(pixbuf), [](const void* p) { g_object_unref(const_cast<void*>(p)); });
  // The pixels are read in place, not copied; they stay valid as long as owner_ holds its
  // reference.
  out.pixels_ = gdk_pixbuf_read_pixels(pixbuf);
  out.stride_ = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  out.channels_ = channels;
  out.opaque_ = !gdk_pixbuf_get_has_alpha(pixbuf);
  return out;
}

bool DecodedImage::for_each_piece(
    std::size_t most, const std::function<bool(std::span<const std::uint8_t>)>& take) const {
  // Every output row is RGBA. `rows` is how many rows fit in `most`, at least 1, so a row longer
  // than `most` still goes out whole: width 1000 and a `most` of 65536 give rows of 4000 bytes, 16
  // to a piece.
  const std::size_t row = std::size_t{width} * 4;
  const std::size_t rows = std::max<std::size_t>(1, most / row);
  // RGBA rows side by side: handed over from the pixbuf itself.
  if (channels_ == 4 && !opaque_ && stride_ == row) {
    for (std::size_t y = 0; y < height; y += rows) {
      const std::size_t n = std::min<std::size_t>(rows, height - y);
      if (!take({pixels_ + y * stride_, n * row})) return false;
    }
    return true;
  }
  // Otherwise converted a piece at a time into one buffer of at most `most` bytes.
  std::vector<std::uint8_t> piece(std::min<std::size_t>(rows, height) * row);
  for (std::size_t y = 0; y < height; y += rows) {
    const std::size_t n = std::min<std::size_t>(rows, height - y);
    std::uint8_t* to = piece.data();
    for (std::size_t r = y; r < y + n; ++r) {
      const std::uint8_t* from = pixels_ + r * stride_;
      // RGBA rows that have padding are copied one row at a time without it.
      if (channels_ == 4 && !opaque_) {
        std::memcpy(to, from, row);
        to += row;
        continue;
      }
      // RGB pictures and opaque RGBA pictures get an alpha of 255; stepping by channels_ skips the
      // source's fourth byte where there is one.
      for (std::uint32_t x = 0; x < width; ++x, from += channels_) {
        *to++ = from[0];
        *to++ = from[1];
        *to++ = from[2];
        *to++ = 255;
      }
    }
    // When `take` returns false the loop stops at once, and for_each_piece returns false.
    if (!take({piece.data(), n * row})) return false;
  }
  return true;
}

}  // namespace zephyn::media_helper
