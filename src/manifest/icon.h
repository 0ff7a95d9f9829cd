// The default window icon: given to every window without an icon of its own and to the tray.
#pragma once

#include <cstdint>
#include <span>

namespace zephyn::manifest {

// 32 x 32 pixels, RGBA 8 bits per channel, rows top to bottom, alpha not premultiplied.
struct IconImage {
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, constant for the process
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Always present in this build; callers still check for empty rgba (a build without an icon
// makes start-up stop in the setup hook).
IconImage default_window_icon();

}  // namespace zephyn::manifest
