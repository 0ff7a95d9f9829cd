#include "shell/image_codec.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <optional>

namespace zephyn::shell {
namespace {

struct Header {
  const char* type;  // the gdk-pixbuf loader that reads it
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;  // when the header tells it
};

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }

// The size a JPEG's frame header names, found by walking its markers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> jpeg_size(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    const std::uint32_t length = be16(&b[at + 2]);
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return std::nullopt;
      return std::pair<std::uint64_t, std::uint64_t>{be16(&b[at + 7]), be16(&b[at + 5])};
    }
    if (marker == 0xDA || length < 2) return std::nullopt;  // the scan starts: no frame header
    at += 2 + length;
  }
  return std::nullopt;
}

// Whether the file runs to its end marker: a cut file is refused, not shown half decoded (the
// decoders take what is there without a word). PNG: the IEND chunk; JPEG: the end of image
// after the first scan (inside a scan a 0xFF byte is always followed by 0x00 or a restart).
bool png_complete(std::span<const std::uint8_t> b) {
  std::size_t at = 8;
  while (at + 8 <= b.size()) {
    const std::uint64_t length = be32(&b[at]);
    if (std::equal(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8,
                   "IEND"))
      return at + 12 <= b.size();
    at += 12 + length;
  }
  return false;
}

bool jpeg_complete(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return false;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::uint32_t length = be16(&b[at + 2]);
    if (length < 2) return false;
    at += 2 + length;
    if (marker == 0xDA) {
      for (; at + 1 < b.size(); ++at)
        if (b[at] == 0xFF && b[at + 1] == 0xD9) return true;
      return false;
    }
  }
  return false;
}

std::optional<Header> sniff(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 24 && std::equal(std::begin(kPng), std::end(kPng), b.begin()))
    return Header{"png", std::pair<std::uint64_t, std::uint64_t>{be32(&b[16]), be32(&b[20])}};
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
    return Header{"jpeg", jpeg_size(b)};
  if (b.size() >= 10 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8')
    return Header{"gif", std::pair<std::uint64_t, std::uint64_t>{le16(&b[6]), le16(&b[8])}};
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    const auto height = static_cast<std::int32_t>(le32(&b[22]));
    return Header{"bmp",
                  std::pair<std::uint64_t, std::uint64_t>{
                      le32(&b[18]), static_cast<std::uint64_t>(
                                        height < 0 ? -static_cast<std::int64_t>(height) : height)}};
  }
  if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || b[2] == 2) && b[3] == 0)
    return Header{b[2] == 1 ? "ico" : "ani", std::nullopt};
  return std::nullopt;
}

std::string invalid(std::string_view why) { return fmt::format("invalid image: {}", why); }

std::string error_text(GError* error, std::string_view fallback) {
  std::string text = invalid(error ? error->message : fallback);
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<void, std::string> image_size_check(std::uint64_t width, std::uint64_t height) {
  if (width > kMaxImageSide || height > kMaxImageSide || width * height * 4 > kMaxImagePixelBytes) {
    return Err(
        fmt::format("image of {}x{} pixels is too large: at most {}x{} and 256 MiB of pixels",
                    width, height, kMaxImageSide, kMaxImageSide));
  }
  return {};
}

Result<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  auto header = sniff(bytes);
  // The loader is named, never guessed, so no other reader (scripts, vector formats) runs.
  if (!header) return Err(invalid("not a PNG, JPEG, GIF, BMP or ICO image"));
  if (header->size) {
    if (auto ok = image_size_check(header->size->first, header->size->second); !ok)
      return Err(ok.error());
  }
  if ((header->type == std::string_view("png") && !png_complete(bytes)) ||
      (header->type == std::string_view("jpeg") && !jpeg_complete(bytes)))
    return Err(invalid("the file is cut short"));
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(header->type, &error);
  if (loader == nullptr) return Err(error_text(error, "no reader for this format"));
  // Formats whose header was not read here are stopped as soon as the reader knows the size.
  struct Sized {
    std::optional<std::string> refused;
  } sized;
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer data) {
                     if (auto ok = image_size_check(w < 0 ? 0 : w, h < 0 ? 0 : h); !ok) {
                       static_cast<Sized*>(data)->refused = ok.error();
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &sized);
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  if (!written) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (sized.refused) {
      if (error) g_error_free(error);
      return Err(*sized.refused);
    }
    return Err(error_text(error, "cannot be read"));
  }
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  if (sized.refused) {
    if (error) g_error_free(error);
    g_object_unref(loader);
    return Err(*sized.refused);
  }
  GdkPixbuf* pixbuf = closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return Err(error_text(error, "cannot be read"));
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4) ||
      width <= 0 || height <= 0) {
    g_object_unref(loader);
    return Err(invalid("unsupported pixel layout"));
  }
  const std::uint8_t* pixels = gdk_pixbuf_read_pixels(pixbuf);
  auto rgba = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) *
                                                          static_cast<std::size_t>(height) * 4);
  std::uint8_t* out = rgba->data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x, out += 4) {
      const std::uint8_t* px = row + static_cast<std::size_t>(x) * channels;
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      out[3] = channels == 4 ? px[3] : 0xFF;
    }
  }
  g_object_unref(loader);  // holds the pixbuf
  Image image;
  image.rgba = std::move(rgba);
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  return image;
}

}  // namespace zephyn::shell
