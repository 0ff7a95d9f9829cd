// Pictures for image tests: a pattern whose every pixel differs from its neighbours, and its
// file bytes as gdk-pixbuf writes them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/geometry.h"

namespace zephyn::testing {

// width x height opaque pixels, (x * 9, y * 5, x ^ y).
inline shell::Image pattern_image(std::uint32_t width, std::uint32_t height) {
  auto rgba = std::make_shared<std::vector<std::uint8_t>>();
  rgba->reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      rgba->insert(rgba->end(), {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 5),
                                 static_cast<std::uint8_t>(x ^ y), 255});
  shell::Image image;
  image.rgba = std::move(rgba);
  image.width = width;
  image.height = height;
  return image;
}

// The image as a file of `type` ("png", "jpeg", "bmp", ...); empty when it cannot be written.
inline std::vector<std::uint8_t> image_file(const shell::Image& image, const char* type) {
  GBytes* pixels = g_bytes_new(image.rgba->data(), image.rgba->size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(pixels);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::vector<std::uint8_t> out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr))
    out.assign(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// The picture in a file's bytes as RGBA, as gdk-pixbuf reads it (tests check what others
// wrote with it); an image without pixels when it cannot be read.
inline shell::Image decoded_image(const std::string& bytes) {
  shell::Image image;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                            bytes.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    auto rgba = std::make_shared<std::vector<std::uint8_t>>();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guint8* p = pixels + static_cast<std::size_t>(y) * stride + x * channels;
        rgba->insert(rgba->end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8{255}});
      }
    }
    image.rgba = std::move(rgba);
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
  }
  if (!read) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return image;
}

}  // namespace zephyn::testing
