// The tray icon: an icon with a tooltip in the system tray, reporting clicks and the
// pointer entering and leaving it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "shell/geometry.h"

namespace zephyn::shell {

class App;
class MenuItem;

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// A pointer position on the screen in physical pixels, with the fraction the platform reports.
struct ScreenPoint {
  double x = 0;
  double y = 0;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;                                        // the tray icon's id
  ScreenPoint position;                                  // pointer position
  MouseButton button = MouseButton::Left;                // Click, DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;  // Click
};

std::string_view to_string(TrayIconEvent::Kind kind);

// Where the tray icon is on the screen, in the unit the platform reports it in.
struct TrayRect {
  std::variant<PhysicalPosition, LogicalPosition> position;
  std::variant<PhysicalSize, LogicalSize> size;
};

using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

struct TrayOptions {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  // Popped up at the pointer by a right click, and by a left one with the flag.
  std::shared_ptr<MenuItem> menu;
  bool show_menu_on_left_click = false;
  TrayIconHandler on_event;  // called on the main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual std::optional<std::string> tooltip() const = 0;
  virtual Result<void, std::string> set_tooltip(std::optional<std::string> tooltip) = 0;
  virtual Result<void, std::string> set_icon(std::optional<Image> icon) = 0;
  virtual Result<void, std::string> set_visible(bool visible) = 0;
  // The text shown beside the icon where the panel shows one.
  virtual Result<void, std::string> set_title(std::optional<std::string> title) = 0;
  // A menu kind of MenuItem, or none.
  virtual Result<void, std::string> set_menu(std::shared_ptr<MenuItem> menu) = 0;
  virtual void set_show_menu_on_left_click(bool on) = 0;
  virtual bool has_icon() const = 0;
  // The icon's rectangle; none while the platform cannot tell (no tray has taken the icon in).
  // Main thread.
  virtual Result<std::optional<TrayRect>, std::string> rect() const = 0;
};

}  // namespace zephyn::shell
