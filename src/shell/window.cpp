/*
 * Turns the front end's JSON into WindowConfig and ChildWebviewOptions, and gives window and tray
 * event kinds their string names. Both parsers call `read` once for each key through a local
 * macro, which returns the first error at once, so later keys are not checked. `read` leaves a
 * field's default in place when its key is absent or null. Required fields, numeric ranges and the
 * enum-like string options are checked after the typed reads.
 */
#include "shell/window.h"

#include <fmt/format.h>

#include <cmath>

#include "shell/tray.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// Reads one optional key into `out`; a present key of the wrong type is an error.
template <class T>
Result<void, std::string> read(const json& o, const char* key, T& out) {
  // Absent and null are treated alike: {"width":null} keeps the width at 800.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // The branch is chosen from the field's type at compile time. Every type that is not bool,
  // double or optional<double> goes to the string branch, including optional<string> fields such
  // as title and userAgent.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Err(fmt::format("window option `{}` must be a boolean", key));
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
    if (!it->is_number()) return Err(fmt::format("window option `{}` must be a number", key));
    // JSON integers pass is_number and convert, so {"x":10} gives 10.0.
    out = it->get<double>();
  } else {
    if (!it->is_string()) return Err(fmt::format("window option `{}` must be a string", key));
    out = it->get<std::string>();
  }
  return {};
}

}  // namespace

Result<WindowConfig, std::string> window_config_from_json(const json& o) {
  // An array or scalar is refused before any key is read.
  if (!o.is_object()) return Err(std::string("window options must be an object"));
  WindowConfig c;
  Result<void, std::string> r;
// r holds the last read's result; the condition both assigns it and tests it.
#define ZEPHYN_READ(key, field) \
  if (!(r = read(o, key, c.field))) return Err(r.error());
  ZEPHYN_READ("label", label)
  ZEPHYN_READ("url", url)
  ZEPHYN_READ("title", title)
  ZEPHYN_READ("width", width)
  ZEPHYN_READ("height", height)
  ZEPHYN_READ("x", x)
  ZEPHYN_READ("y", y)
  ZEPHYN_READ("minWidth", min_width)
  ZEPHYN_READ("minHeight", min_height)
  ZEPHYN_READ("maxWidth", max_width)
  ZEPHYN_READ("maxHeight", max_height)
  ZEPHYN_READ("create", create)
  ZEPHYN_READ("visible", visible)
  ZEPHYN_READ("center", center)
  ZEPHYN_READ("resizable", resizable)
  ZEPHYN_READ("maximizable", maximizable)
  ZEPHYN_READ("minimizable", minimizable)
  ZEPHYN_READ("closable", closable)
  ZEPHYN_READ("decorations", decorations)
  ZEPHYN_READ("transparent", transparent)
  ZEPHYN_READ("alwaysOnTop", always_on_top)
  ZEPHYN_READ("skipTaskbar", skip_taskbar)
  ZEPHYN_READ("fullscreen", fullscreen)
  ZEPHYN_READ("hiddenTitle", hidden_title)
  ZEPHYN_READ("focus", focus)
  ZEPHYN_READ("focusable", focusable)
  ZEPHYN_READ("shadow", shadow)
  ZEPHYN_READ("dragDropEnabled", drag_drop_enabled)
  ZEPHYN_READ("maximized", maximized)
  ZEPHYN_READ("alwaysOnBottom", always_on_bottom)
  ZEPHYN_READ("visibleOnAllWorkspaces", visible_on_all_workspaces)
  ZEPHYN_READ("contentProtected", content_protected)
  ZEPHYN_READ("zoomHotkeysEnabled", zoom_hotkeys_enabled)
  ZEPHYN_READ("useHttpsScheme", use_https_scheme)
  ZEPHYN_READ("incognito", incognito)
  ZEPHYN_READ("javascriptDisabled", javascript_disabled)
  ZEPHYN_READ("browserExtensionsEnabled", browser_extensions_enabled)
  ZEPHYN_READ("generalAutofillEnabled", general_autofill_enabled)
#undef ZEPHYN_READ
  if (c.label.empty()) return Err(std::string("window option `label` is required"));
  // Only "light" and "dark" are used. Any other string, or a value that is not a string, is
  // ignored without an error and leaves theme unset.
  if (auto it = o.find("theme"); it != o.end() && it->is_string()) {
    if (*it == "light")
      c.theme = Theme::Light;
    else if (*it == "dark")
      c.theme = Theme::Dark;
  }
  // An unknown style, or a value that is not a string, leaves the style as Visible.
  if (auto it = o.find("titleBarStyle"); it != o.end() && it->is_string()) {
    if (*it == "transparent")
      c.title_bar_style = TitleBarStyle::Transparent;
    else if (*it == "overlay")
      c.title_bar_style = TitleBarStyle::Overlay;
  }
  return c;
}

Result<ChildWebviewOptions, std::string> child_webview_options_from_json(const json& o) {
  if (!o.is_object()) return Err(std::string("webview options must be an object"));
  ChildWebviewOptions c;
  // These locals start at 0, so leaving out width or height fails the size check below.
  double x = 0, y = 0, width = 0, height = 0;
  Result<void, std::string> r;
#define ZEPHYN_READ(key, field) \
  if (!(r = read(o, key, field))) return Err(r.error());
  ZEPHYN_READ("label", c.label)
  ZEPHYN_READ("url", c.url)
  ZEPHYN_READ("x", x)
  ZEPHYN_READ("y", y)
  ZEPHYN_READ("width", width)
  ZEPHYN_READ("height", height)
  ZEPHYN_READ("transparent", c.transparent)
  ZEPHYN_READ("userAgent", c.user_agent)
  ZEPHYN_READ("incognito", c.incognito)
  ZEPHYN_READ("javascriptDisabled", c.javascript_disabled)
#undef ZEPHYN_READ
  if (c.label.empty()) return Err(std::string("webview option `label` is required"));
  // Unlike WindowConfig, whose url defaults to "/", a child view has no default url.
  if (c.url.empty()) return Err(std::string("webview option `url` is required"));
  // Written as !(width > 0) so that NaN fails too. A width of 0 fails, while a negative x or y is
  // accepted.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height) ||
      !std::isfinite(x) || !std::isfinite(y))
    return Err(std::string("a webview needs a finite position and a positive size"));
  c.position = {x, y};
  c.size = {width, height};
  return c;
}

// Every value other than Dark is named "light".
std::string_view to_string(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

// There is no default case, so each enumerator has its name listed here.
std::string_view to_string(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::CloseRequested:
      return "close-requested";
    case WindowEventKind::Destroyed:
      return "destroyed";
    case WindowEventKind::Focused:
      return "focused";
    case WindowEventKind::Resized:
      return "resized";
    case WindowEventKind::Moved:
      return "moved";
    case WindowEventKind::ScaleFactorChanged:
      return "scale-factor-changed";
    case WindowEventKind::DragDrop:
      return "drag-drop";
    case WindowEventKind::ThemeChanged:
      return "theme-changed";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to WindowEventKind.
  return "unknown";
}

// These are the names of tray event kinds, in the same lowercase, hyphenated form.
std::string_view to_string(TrayIconEvent::Kind kind) {
  switch (kind) {
    case TrayIconEvent::Kind::Click:
      return "click";
    case TrayIconEvent::Kind::DoubleClick:
      return "double-click";
    case TrayIconEvent::Kind::Enter:
      return "enter";
    case TrayIconEvent::Kind::Move:
      return "move";
    case TrayIconEvent::Kind::Leave:
      return "leave";
  }
  return "unknown";
}

}  // namespace zephyn::shell
