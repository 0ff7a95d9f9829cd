// Sizes, positions, monitors and images as the desktop layer passes them around.
// Logical units are device-independent pixels; physical units are screen pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zephyn::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
  // What windows may use: the monitor less the panels and docks that the desktop reserves.
  PhysicalRect work_area;
};

// RGBA, 8 bits per channel, rows top to bottom, alpha not premultiplied.
// The pixels are shared, never copied, when an image is handed around.
struct Image {
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool valid() const {
    return rgba && rgba->size() == static_cast<std::size_t>(width) * height * 4;
  }
};

inline nlohmann::json to_json_value(const PhysicalSize& s) {
  return {{"width", s.width}, {"height", s.height}};
}
inline nlohmann::json to_json_value(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }
inline nlohmann::json to_json_value(const Monitor& m) {
  return {{"name", m.name ? nlohmann::json(*m.name) : nlohmann::json(nullptr)},
          {"size", to_json_value(m.size)},
          {"position", to_json_value(m.position)},
          {"scaleFactor", m.scale_factor}};
}

}  // namespace zephyn::shell
