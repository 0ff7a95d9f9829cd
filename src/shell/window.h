// Windows by label: what a window is asked to be when it is created, what can be done
// with it afterwards, and the events it reports. Each window carries one webview of the
// same label.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/geometry.h"

namespace zephyn::shell {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class Theme { Light, Dark };
// How urgently a window asks for the user: both set the window's urgency hint.
enum class UserAttention { Critical = 1, Informational = 2 };

std::string_view to_string(Theme theme);

// How a window and its webview are built. Defaults are those of a plain application window.
struct WindowConfig {
  std::string label;
  std::string url = "/";  // page path on the application's origin
  std::optional<std::string> title;
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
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
  std::optional<Theme> theme;
};

// The title a window shows when its configuration sets none.
inline constexpr std::string_view kDefaultWindowTitle = "Zephyn";

// Reads a window configuration sent by the front end (camelCase keys, as the declarations
// name them). Unknown keys are ignored; a key of the wrong type is an error naming it.
Result<WindowConfig, std::string> window_config_from_json(const nlohmann::json& options);

// Window operations fail with a text (the window is gone, the platform refused, ...).
using WindowResult = Result<void, std::string>;

// A page view: the one that fills a window (it has the window's label), or a child view
// placed inside a window.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual const std::string& label() const = 0;
  // The page it shows now, as the back end sees it.
  virtual std::string url() const = 0;
  // Runs a script in the page; the headless back end only records it.
  virtual Result<void, std::string> eval(std::string_view script) = 0;
  // Opens or closes the web inspector of this view.
  virtual WindowResult toggle_devtools() = 0;
};

// A child web view: where it goes inside its window, in logical pixels from the top left
// corner of the window's content, and what it shows.
struct ChildWebviewOptions {
  std::string label;
  std::string url;
  LogicalPosition position;
  LogicalSize size;
  bool transparent = false;
  std::optional<std::string> user_agent;
  bool incognito = false;
  bool javascript_disabled = false;
};

// Reads `{"label","url","x","y","width","height","transparent"?,"userAgent"?,"incognito"?,...}`.
Result<ChildWebviewOptions, std::string> child_webview_options_from_json(
    const nlohmann::json& options);

class ChildWebview : public Webview {
 public:
  virtual const std::string& window_label() const = 0;
  virtual LogicalPosition position() const = 0;
  virtual LogicalSize size() const = 0;
  virtual WindowResult set_position(LogicalPosition position) = 0;
  virtual WindowResult set_size(LogicalSize size) = 0;
  // Takes the view out of its window and frees what it holds; later calls fail.
  virtual WindowResult close() = 0;
  virtual bool is_alive() const = 0;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual const WindowConfig& config() const = 0;

  virtual WindowResult show() = 0;
  virtual WindowResult hide() = 0;
  virtual WindowResult set_focus() = 0;
  virtual WindowResult minimize() = 0;
  virtual WindowResult unminimize() = 0;
  virtual WindowResult maximize() = 0;
  virtual WindowResult unmaximize() = 0;
  virtual WindowResult center() = 0;
  // Asks the window to close: a close request goes to the window-event handler first,
  // which may keep the window open.
  virtual WindowResult close() = 0;
  // Destroys the window at once, without a close request.
  virtual WindowResult destroy() = 0;

  virtual WindowResult set_size(LogicalSize size) = 0;
  virtual WindowResult set_position(LogicalPosition position) = 0;
  // Moves the window's outer top-left corner to this screen position.
  virtual WindowResult set_physical_position(PhysicalPosition position) = 0;
  virtual WindowResult set_title(std::string title) = 0;
  virtual WindowResult set_always_on_top(bool on_top) = 0;
  virtual WindowResult set_resizable(bool resizable) = 0;
  virtual WindowResult set_fullscreen(bool fullscreen) = 0;
  // The smallest inner size; none lifts it. A smaller window grows to it.
  virtual WindowResult set_min_size(std::optional<LogicalSize> size) = 0;
  // A disabled window takes no input.
  virtual WindowResult set_enabled(bool enabled) = 0;
  // None clears the request; the request also ends when the window gets the focus.
  virtual WindowResult request_user_attention(std::optional<UserAttention> attention) = 0;
  // None follows the desktop's theme. A change of the window's theme is reported as
  // WindowEventKind::ThemeChanged.
  virtual WindowResult set_theme(std::optional<Theme> theme) = 0;
  // Maximized <-> not, when the window is resizable and maximizable; else nothing.
  virtual WindowResult toggle_maximize() = 0;

  virtual Result<PhysicalSize, std::string> inner_size() const = 0;
  virtual Result<PhysicalSize, std::string> outer_size() const = 0;
  virtual Result<PhysicalPosition, std::string> inner_position() const = 0;
  virtual Result<PhysicalPosition, std::string> outer_position() const = 0;
  virtual Result<double, std::string> scale_factor() const = 0;
  virtual Result<std::optional<Monitor>, std::string> current_monitor() const = 0;
  virtual std::string title() const = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_always_on_top() const = 0;
  virtual bool is_resizable() const = 0;
  virtual bool is_enabled() const = 0;
  // The theme the window shows now: its own, or the desktop's.
  virtual Theme theme() const = 0;
  virtual std::optional<UserAttention> user_attention() const = 0;
  // False once the window has been destroyed; every operation then fails.
  virtual bool is_alive() const = 0;

  virtual Webview& webview() = 0;

  // ----- child web views, in creation order; they go when the window goes.
  virtual Result<std::shared_ptr<ChildWebview>, std::string> add_child_webview(
      const ChildWebviewOptions& options) = 0;
  virtual std::vector<std::shared_ptr<ChildWebview>> child_webviews() const = 0;
};

// What a back end keeps of a window's state between the platform's reports; the window
// guards it with its own lock.
struct WindowState {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool resizable = true;
  // Asked for by the declaration or set_fullscreen(); the platform may not have granted it yet.
  bool fullscreen_requested = false;
  bool enabled = true;
  std::optional<LogicalSize> min_size;
  std::optional<UserAttention> attention;
  std::optional<Theme> theme;  // none: the desktop's
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,  // `focused` tells gained (true) or lost (false)
  Resized,
  Moved,
  ScaleFactorChanged,
  DragDrop,
  ThemeChanged,
};

std::string_view to_string(WindowEventKind kind);

// One event of one window, delivered on the main thread.
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::Focused;
  bool focused = false;            // Focused
  PhysicalSize size;               // Resized
  PhysicalPosition position;       // Moved, DragDrop
  double scale_factor = 1.0;       // ScaleFactorChanged
  std::vector<std::string> paths;  // DragDrop
  std::optional<Theme> theme;      // ThemeChanged

  // For CloseRequested: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

}  // namespace zephyn::shell
