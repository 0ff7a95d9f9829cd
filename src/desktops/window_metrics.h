// The main window's height and the display's scaling, both answered on the main thread:
// set_height makes `home` taller (never shorter); get_windows_scale_info reports the
// system DPI and the user's text scale so that the page can adapt its layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "context/command_registry.h"

namespace zephyn::desktops {

struct WindowsScaleInfo {
  std::uint32_t system_dpi = 96;
  double system_scale = 1.0;
  double text_scale = 1.0;
  bool has_text_scaling = false;
};
const json::RecordInfo& describe(json::Tag<WindowsScaleInfo>);
// The reply's record text, keys in this order.
std::string to_json_text(const WindowsScaleInfo& info);

// The scale info from the desktop's settings: Xft.dpi (rounded; 96 when absent or not
// positive) and the text scaling factor (1.0 when absent or not positive).
WindowsScaleInfo scale_info(std::optional<double> xft_dpi, std::optional<double> text_scale);

CommandResult set_height(std::uint32_t height, CommandContext& ctx);
CommandResult get_windows_scale_info(CommandContext& ctx);

}  // namespace zephyn::desktops
