/*
 * Checks image sizes against fixed limits and writes the program's own RGBA pixels as PNG bytes
 * through gdk-pixbuf. encode_png refuses a missing or wrongly sized pixel buffer, applies the same
 * size check, wraps the buffer without copying it, saves into a glib buffer and copies that into a
 * vector before freeing it.
 */
#include "shell/image_codec.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zephyn::shell {

Result<void, std::string> image_size_check(std::uint64_t width, std::uint64_t height) {
  // The side checks come first and short-circuit, so the product is only taken for sides of at
  // most 16384, where it cannot overflow. 16384x16384 passes both side checks, but its 1 GiB of
  // pixels is refused.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height * 4 > kMaxImagePixelBytes) {
    return Err(
        fmt::format("image of {}x{} pixels is too large: at most {}x{} and 256 MiB of pixels",
                    width, height, kMaxImageSide, kMaxImageSide));
  }
  return {};
}

Result<std::vector<std::uint8_t>, std::string> encode_png(const Image& image) {
  if (!image.rgba || image.width == 0 || image.height == 0 ||
      image.rgba->size() != std::uint64_t{image.width} * image.height * 4)
    return Err(std::string("the image has no pixels"));
  // Passing this keeps the int casts below in range: a row is at most 16384 * 4 = 65536 bytes.
  if (auto ok = image_size_check(image.width, image.height); !ok) return Err(ok.error());
  // Our own pixels, borrowed for the call: nothing from outside is read here.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      image.rgba->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return Err(std::string("the image could not be written as PNG"));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved =
      gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, "png", nullptr, nullptr, &error);
  // The null destroy function means dropping the pixbuf leaves the caller's pixels alone.
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = fmt::format("the image could not be written as PNG: {}",
                                  error ? error->message : "no reason given");
    if (error) g_error_free(error);
    return Err(std::move(why));
  }
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

}  // namespace zephyn::shell
