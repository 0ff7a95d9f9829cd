// The tray icon: an icon with a tooltip in the system tray, reporting clicks and the
// pointer entering and leaving it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/geometry.h"

namespace zephyn::shell {

class App;

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;                  // the tray icon's id
  PhysicalPosition position;       // pointer position on the screen
  PhysicalPosition rect_position;  // the icon's rectangle
  PhysicalSize rect_size;
  MouseButton button = MouseButton::Left;                // Click, DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;  // Click
};

std::string_view to_string(TrayIconEvent::Kind kind);

using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

struct TrayOptions {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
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
  virtual bool has_icon() const = 0;
};

}  // namespace zephyn::shell
