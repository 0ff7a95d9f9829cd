// The size limits of images the program takes in, and its own pixels written as a PNG file.
// Pictures from outside are decoded in the media helper, never here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/geometry.h"

namespace zephyn::shell {

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixelBytes = std::uint64_t{256} << 20;  // as RGBA

// Ok, or "image of <w>x<h> pixels is too large: at most 16384x16384 and 256 MiB of pixels".
Result<void, std::string> image_size_check(std::uint64_t width, std::uint64_t height);

// The image (RGBA, rows from the top) as the bytes of a PNG file.
Result<std::vector<std::uint8_t>, std::string> encode_png(const Image& image);

}  // namespace zephyn::shell
