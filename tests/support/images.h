// Pictures for image tests: a pattern whose every pixel differs from its neighbours, and its
// file bytes as gdk-pixbuf writes them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>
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

}  // namespace zephyn::testing
