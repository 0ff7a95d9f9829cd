// Where screenshots come from: the monitor that holds a point, and the pixels of a rectangle
// of it. The X11 source is the real one; tests hand the capture logic a source of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace zephyn::desktops {

struct MonitorInfo {
  std::int64_t x = 0, y = 0;  // top-left corner on the virtual desktop
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;  // device pixels per logical pixel
};

// Receives a capture's RGBA bytes (fourth byte 255) in order, top row first, a band of whole
// rows at a time; the bytes are valid during the call only.
using PixelSink = std::function<void(std::span<const std::uint8_t>)>;

// A capture's pixels as the screen gave them, owned by the value and no longer tied to the
// screen: the conversion to RGBA may run on any thread, while the screen serves the next
// capture.
class CapturedPixels {
 public:
  virtual ~CapturedPixels() = default;
  // Hands `sink` the RGBA bytes of every pixel, in time linear in their number.
  virtual void deliver(const PixelSink& sink) const = 0;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The first monitor that contains the point, or why there is none (NotFound when no
  // monitor holds it, Io when the screen cannot be asked).
  virtual AppResult<MonitorInfo> monitor_at(std::int64_t x, std::int64_t y) = 0;
  // Takes the pixels of a rectangle in device pixels relative to the monitor's top-left
  // corner (the rectangle lies inside the monitor) from the screen, or why it cannot.
  virtual AppResult<std::unique_ptr<CapturedPixels>> capture(const MonitorInfo& monitor,
                                                             std::uint32_t x, std::uint32_t y,
                                                             std::uint32_t width,
                                                             std::uint32_t height) = 0;
};

}  // namespace zephyn::desktops
