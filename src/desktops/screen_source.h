// Where screenshots come from: the monitor that holds a point, and the pixels of a rectangle
// of it. The X11 source is the real one; tests hand the capture logic a source of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zephyn::desktops {

struct MonitorInfo {
  std::int64_t x = 0, y = 0;  // top-left corner on the virtual desktop
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;  // device pixels per logical pixel
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The first monitor that contains the point, or why there is none.
  virtual Result<MonitorInfo, std::string> monitor_at(std::int64_t x, std::int64_t y) = 0;
  // RGBA bytes (fourth byte 255), top row first, of a rectangle in device pixels relative to
  // the monitor's top-left corner; the rectangle lies inside the monitor.
  virtual Result<std::vector<std::uint8_t>, std::string> capture(const MonitorInfo& monitor,
                                                                 std::uint32_t x, std::uint32_t y,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height) = 0;
};

}  // namespace zephyn::desktops
