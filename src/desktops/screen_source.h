// Where screenshots come from: the monitor that holds a point, and the pixels of a rectangle
// of it. The X11 source is the real one; tests hand the capture logic a source of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace zephyn::desktops {

struct MonitorInfo {
  std::int64_t x = 0, y = 0;  // top-left corner on the virtual desktop
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;  // device pixels per logical pixel
};

// Receives a capture's RGBA bytes (fourth byte 255) in order, top row first, a band of whole
// rows at a time; the bytes are valid during the call only.
using PixelSink = std::function<void(std::span<const std::uint8_t>)>;

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The first monitor that contains the point, or why there is none.
  virtual Result<MonitorInfo, std::string> monitor_at(std::int64_t x, std::int64_t y) = 0;
  // Hands `sink` the pixels of a rectangle in device pixels relative to the monitor's
  // top-left corner (the rectangle lies inside the monitor), all of them unless it fails.
  virtual Result<void, std::string> capture(const MonitorInfo& monitor, std::uint32_t x,
                                            std::uint32_t y, std::uint32_t width,
                                            std::uint32_t height, const PixelSink& sink) = 0;
};

}  // namespace zephyn::desktops
