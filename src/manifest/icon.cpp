#include "manifest/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

// GCC evaluates the <cmath> calls below in constant expressions, so the picture is painted
// while compiling and costs the program nothing at start; elsewhere it is painted once, at
// the first call.
#if defined(__GNUC__) && !defined(__clang__)
#define ZEPHYN_ICON_CONSTEXPR constexpr
#else
#define ZEPHYN_ICON_CONSTEXPR
#endif

namespace zephyn::manifest {
namespace {

constexpr int kSize = 32;
constexpr int kSub = 4;  // 4 x 4 samples per pixel soften the edges

struct Rgb {
  double r, g, b;
};
constexpr Rgb kTeal{14, 78, 84};         // the square
constexpr Rgb kCream{247, 237, 212};     // the speech bubble
constexpr Rgb kInk{22, 42, 46};          // the check mark
constexpr Rgb kTurquoise{64, 224, 208};  // the dot

ZEPHYN_ICON_CONSTEXPR bool in_rounded_rect(double x, double y, double x0, double y0, double x1,
                                           double y1, double r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  double cx = std::clamp(x, x0 + r, x1 - r);
  double cy = std::clamp(y, y0 + r, y1 - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

ZEPHYN_ICON_CONSTEXPR bool in_triangle(double px, double py, double ax, double ay, double bx,
                                       double by, double cx, double cy) {
  auto side = [](double x1, double y1, double x2, double y2, double x3, double y3) {
    return (x1 - x3) * (y2 - y3) - (x2 - x3) * (y1 - y3);
  };
  double d1 = side(px, py, ax, ay, bx, by), d2 = side(px, py, bx, by, cx, cy),
         d3 = side(px, py, cx, cy, ax, ay);
  bool neg = d1 < 0 || d2 < 0 || d3<0, pos = d1> 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

ZEPHYN_ICON_CONSTEXPR double segment_distance(double px, double py, double ax, double ay, double bx,
                                              double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double qx = ax + t * dx - px, qy = ay + t * dy - py;
  return std::sqrt(qx * qx + qy * qy);
}

// The colour of the topmost shape at a sample point, or none (transparent).
ZEPHYN_ICON_CONSTEXPR const Rgb* sample(double x, double y) {
  if (std::hypot(x - 26.0, y - 26.0) <= 3.0) return &kTurquoise;
  bool bubble =
      in_rounded_rect(x, y, 6, 6.5, 26, 21.5, 5.5) || in_triangle(x, y, 9, 19, 15, 21, 7.5, 26.5);
  if (bubble) {
    double d = std::min(segment_distance(x, y, 11, 14, 14.5, 17.5),
                        segment_distance(x, y, 14.5, 17.5, 21, 10.5));
    return d <= 1.3 ? &kInk : &kCream;
  }
  if (in_rounded_rect(x, y, 0, 0, kSize, kSize, 7)) return &kTeal;
  return nullptr;
}

ZEPHYN_ICON_CONSTEXPR std::array<std::uint8_t, kSize * kSize * 4> paint() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double r = 0, g = 0, b = 0;
      int hits = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const Rgb* c = sample(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub);
          if (!c) continue;
          r += c->r, g += c->g, b += c->b;
          ++hits;
        }
      }
      auto* p = &px[(y * kSize + x) * 4];
      if (hits == 0) continue;  // fully transparent
      // Colours averaged over the covered samples only: alpha is not premultiplied.
      p[0] = static_cast<std::uint8_t>(std::lround(r / hits));
      p[1] = static_cast<std::uint8_t>(std::lround(g / hits));
      p[2] = static_cast<std::uint8_t>(std::lround(b / hits));
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * hits / (kSub * kSub)));
    }
  }
  return px;
}

}  // namespace

IconImage default_window_icon() {
  static ZEPHYN_ICON_CONSTEXPR const auto pixels = paint();
  return IconImage{pixels, kSize, kSize};
}

}  // namespace zephyn::manifest
