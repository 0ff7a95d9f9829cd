// The five windows created hidden at start-up, in declaration order. Back ends build them from
// these records; other code finds them by label.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace zephyn::manifest {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class Theme { Light, Dark };

struct WindowConfig {
  std::string_view label;
  std::string_view url;               // page path on the application's origin
  std::optional<std::string_view> title;  // none: the shell's default title
  double width = 800;                 // logical pixels, inner size at creation
  double height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;
  bool visible = false;
  bool center = false;
  bool resizable = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool hidden_title = false;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool maximized = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool browser_extensions_enabled = false;
  bool general_autofill_enabled = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Theme> theme;  // none: follows the system
};

// "login", "tray", "notify", "capture", "checkupdate", in that order.
std::span<const WindowConfig> window_configs();

// The declaration with this label, or nullptr ("home" and "update" are made by the front end).
const WindowConfig* find_window_config(std::string_view label);

}  // namespace zephyn::manifest
