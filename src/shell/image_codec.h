// Images from encoded bytes (PNG, JPEG and the other formats gdk-pixbuf reads) into RGBA, with
// the size limits checked from the image's header, before any pixel is decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "shell/geometry.h"

namespace zephyn::shell {

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixelBytes = std::uint64_t{256} << 20;  // as RGBA

// Ok, or "image of <w>x<h> pixels is too large: at most 16384x16384 and 256 MiB of pixels".
Result<void, std::string> image_size_check(std::uint64_t width, std::uint64_t height);

// Decodes exactly these bytes (nothing is read past them) into 8-bit RGBA. A corrupt or
// truncated image: "invalid image: <why>".
Result<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace zephyn::shell
