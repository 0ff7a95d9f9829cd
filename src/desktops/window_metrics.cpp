/*
 * Answers two commands: set_height reads the home window's physical size and scale factor,
 * converts both to logical units and resizes the window to its current width and the larger of the
 * asked and current heights; get_windows_scale_info passes the backend's display settings through
 * scale_info and returns the encoded record as raw JSON.
 */
#include "desktops/window_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.h"

namespace zephyn::desktops {
namespace {

constexpr double kBaseDpi = 96.0;

// Rounds halves away from zero into 0 ..= 2^32 - 1; not a number gives 0.
std::uint32_t round_to_u32(double v) {
  // Checked first: every comparison with NaN is false, so NaN would otherwise fall through to the
  // cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0) return 0;
  // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

const json::RecordInfo& describe(json::Tag<WindowsScaleInfo>) {
  static const json::RecordInfo info = json::record(
      "WindowsScaleInfo", {json::field<&WindowsScaleInfo::system_dpi>("system_dpi"),
                           json::field<&WindowsScaleInfo::system_scale>("system_scale"),
                           json::field<&WindowsScaleInfo::text_scale>("text_scale"),
                           json::field<&WindowsScaleInfo::has_text_scaling>("has_text_scaling")});
  return info;
}

std::string to_json_text(const WindowsScaleInfo& info) { return json::encode(info); }

WindowsScaleInfo scale_info(std::optional<double> xft_dpi, std::optional<double> text_scale) {
  WindowsScaleInfo info;
  if (xft_dpi && *xft_dpi > 0) info.system_dpi = round_to_u32(*xft_dpi);
  if (info.system_dpi == 0) info.system_dpi = 96;  // a positive value below one half
  // For example, an Xft.dpi of 144 gives a scale of 1.5.
  info.system_scale = info.system_dpi / kBaseDpi;
  if (text_scale && *text_scale > 0 && std::isfinite(*text_scale)) info.text_scale = *text_scale;
  // The tolerance around 1 is 0.01: a text scale of 1.25 sets the flag, 1.005 does not.
  info.has_text_scaling = std::abs(info.text_scale - 1.0) > 0.01;
  return info;
}

CommandResult set_height(std::uint32_t height, CommandContext& ctx) {
  auto home = ctx.app().get_window("home");
  if (!home) return Err(std::string("未找到 home 窗口"));
  auto scale = home->scale_factor();
  if (!scale) return Err(fmt::format("获取窗口缩放因子失败: {}", scale.error()));
  auto size = home->inner_size();
  if (!size) return Err(fmt::format("获取窗口尺寸失败: {}", size.error()));
  // Physical pixels divided by the scale: 1600x1200 at 2.0 gives 800 by 600, so a request for 500
  // keeps the height at 600.
  const std::uint32_t width = round_to_u32(size->width / *scale);
  const std::uint32_t current = round_to_u32(size->height / *scale);
  const std::uint32_t wanted = std::max(height, current);
  if (auto r = home->set_size({static_cast<double>(width), static_cast<double>(wanted)}); !r)
    return Err(fmt::format("设置窗口高度失败: {}", r.error()));
  return nlohmann::json(nullptr);
}

CommandResult get_windows_scale_info(CommandContext& ctx) {
  const auto settings = ctx.app().backend().display_settings();
  return shell::raw_json(to_json_text(scale_info(settings.xft_dpi, settings.text_scaling_factor)));
}

}  // namespace zephyn::desktops
