/*
 * Keeps a headless window's flags, geometry and child webviews in memory under mu_. It turns each
 * change into the WindowEvent a windowing system would send, queued to the application's main
 * thread by send_window_event once mu_ is released. Commands from WindowBase arrive through run
 * and apply. Size changes pass through place, which enforces the minimum size and reports only
 * what changed. Destroy marks the window dead, and from then on check_alive makes the mutators
 * fail. A Focus command is passed to the backend, while set_focused_by_system changes the flag and
 * sends the event.
 */
#include "shell/headless/headless_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "shell/headless/headless_backend.h"

namespace zephyn::shell {

using nlohmann::json;
// The static is built once, on first use. The monitor is 1920x1080 at the origin, and its work
// area is the whole screen.
const Monitor& HeadlessWindow::screen() {
  // No panels: windows may use the whole monitor.
  static const Monitor m{std::string("headless"),
                         {1920, 1080},
                         {0, 0},
                         HeadlessWindow::kScaleFactor,
                         {{0, 0}, {1920, 1080}}};
  return m;
}

namespace {

PhysicalSize to_physical(LogicalSize s) {
  return {static_cast<std::uint32_t>(std::lround(s.width * HeadlessWindow::kScaleFactor)),
          static_cast<std::uint32_t>(std::lround(s.height * HeadlessWindow::kScaleFactor))};
}

}  // namespace

// The body reads config_ and not the parameter, because the parameter was moved into WindowBase.
HeadlessWindow::HeadlessWindow(App& app, HeadlessBackend& backend, WindowConfig config)
    : WindowBase(std::move(config), true), app_(app), backend_(backend) {
  state_.visible = config_.visible;
  state_.maximized = config_.maximized;
  state_.fullscreen = config_.fullscreen;
  // This clamps the configured size to any minimum that the base state already holds.
  size_ = allowed_size({config_.width, config_.height});
  if (config_.center) {
    // For example, an 800x600 window is placed at ((1920-800)/2, (1080-600)/2) = (560, 240).
    position_ = {(screen().size.width / kScaleFactor - size_.width) / 2,
                 (screen().size.height / kScaleFactor - size_.height) / 2};
  } else {
    position_ = {config_.x.value_or(0), config_.y.value_or(0)};
  }
  if (state_.fullscreen) {
    // The geometry from before full screen is saved so that leaving full screen through apply can
    // restore it.
    before_fullscreen_ = {position_, size_};
    size_ = {screen().size.width / kScaleFactor, screen().size.height / kScaleFactor};
    position_ = {0, 0};
  }
  // The focus arrives as an event once the window exists (see HeadlessBackend::create_window).
}

WindowResult HeadlessWindow::check_alive() const {
  if (!alive_) return Err(fmt::format("window `{}` has been destroyed", config_.label));
  return {};
}

void HeadlessWindow::send_window_event(WindowEvent event) {
  event.label = config_.label;
  // Window events reach the application on the main thread, as a windowing system's do.
  App* app = &app_;
  // The task captures the App pointer and a copy of the event, not this window, so it does not
  // depend on the window still existing when it runs.
  app_.run_on_main_thread([app, event]() mutable { app->handle_window_event(event); });
}

// The macro locks mu_ and returns check_alive's error from the enclosing function, so it only fits
// functions that return WindowResult. It then runs stmt, and the do-while scope releases the lock
// before the code that follows sends any events.
#define ZEPHYN_SET(stmt)                      \
  do {                                        \
    std::lock_guard lock(mu_);                \
    if (auto r = check_alive(); !r) return r; \
    stmt;                                     \
  } while (0)

WindowResult HeadlessWindow::run(Command command) {
  bool lost_focus = false;
  switch (command) {
    case Command::Show:
      ZEPHYN_SET(state_.visible = true);
      return {};
    case Command::Hide:
      // lost_focus is read under the lock, so Focused(false) is sent only when the hidden window
      // had the focus.
      ZEPHYN_SET(state_.visible = false; lost_focus = state_.focused; state_.focused = false);
      if (lost_focus) {
        WindowEvent e;
        e.kind = WindowEventKind::Focused;
        e.focused = false;
        send_window_event(e);
      }
      return {};
    case Command::Focus: {
      {
        std::lock_guard lock(mu_);
        if (auto r = check_alive(); !r) return r;
        // A window that is not focusable, or already has the focus, is left alone. The lock is
        // released before calling the backend, so backend code that calls back into this window
        // does not block on mu_.
        if (!config_.focusable || state_.focused) return {};
      }
      backend_.focus_window(config_.label);
      return {};
    }
    case Command::Minimize:
      ZEPHYN_SET(state_.minimized = true);
      return {};
    case Command::Unminimize:
      ZEPHYN_SET(state_.minimized = false);
      return {};
    case Command::Maximize:
      ZEPHYN_SET(state_.maximized = true);
      return {};
    case Command::Unmaximize:
      ZEPHYN_SET(state_.maximized = false);
      return {};
    case Command::Center:
      ZEPHYN_SET(position_.x = (screen().size.width / kScaleFactor - size_.width) / 2;
                 position_.y = (screen().size.height / kScaleFactor - size_.height) / 2);
      return {};
    case Command::Close: {
      {
        std::lock_guard lock(mu_);
        if (auto r = check_alive(); !r) return r;
      }
      // Close changes no state: it only asks the application with CloseRequested, and the window
      // stays alive.
      WindowEvent e;
      e.kind = WindowEventKind::CloseRequested;
      send_window_event(e);
      return {};
    }
    case Command::Destroy: {
      std::vector<std::shared_ptr<HeadlessChildWebview>> children;
      // The children are taken out under the lock and closed after it is released. A second
      // Destroy fails in the macro and sends nothing.
      ZEPHYN_SET(alive_ = false; state_.visible = false; state_.focused = false;
                 children.swap(children_));
      // The result of close is ignored, so a child that was already closed does not stop the
      // destroy.
      for (const auto& child : children) (void)child->close();
      backend_.write({{"window", "destroyed"}, {"label", config_.label}});
      WindowEvent e;
      e.kind = WindowEventKind::Destroyed;
      send_window_event(e);
      return {};
    }
  }
  return {};
}
WindowResult HeadlessWindow::set_size(LogicalSize size) {
  // Zero and negative sizes are rejected before place is called.
  if (size.width <= 0 || size.height <= 0) return Err(std::string("window size must be positive"));
  return place(std::nullopt, size);
}
WindowResult HeadlessWindow::set_position(LogicalPosition position) {
  // Unlike place, this path sends Moved even when the position is unchanged, and it applies no
  // minimum.
  ZEPHYN_SET(position_ = position);
  WindowEvent e;
  e.kind = WindowEventKind::Moved;
  e.position = {static_cast<std::int32_t>(std::lround(position.x * kScaleFactor)),
                static_cast<std::int32_t>(std::lround(position.y * kScaleFactor))};
  send_window_event(e);
  return {};
}
WindowResult HeadlessWindow::set_physical_position(PhysicalPosition position) {
  // With kScaleFactor 1.0, the physical position (100, 50) becomes the logical position (100, 50).
  return set_position({position.x / kScaleFactor, position.y / kScaleFactor});
}
#undef ZEPHYN_SET

// Callers hold mu_, except the constructor. For example, with a minimum of 400x300 a request for
// 200x500 gives 400x500.
LogicalSize HeadlessWindow::allowed_size(LogicalSize size) const {
  if (state_.min_size) {
    size.width = std::max(size.width, state_.min_size->width);
    size.height = std::max(size.height, state_.min_size->height);
  }
  return size;
}

// A nullopt position leaves the position as it is and sends no Moved. Moved is sent before
// Resized.
WindowResult HeadlessWindow::place(std::optional<LogicalPosition> position, LogicalSize size) {
  bool resized = false, moved = false;
  PhysicalSize physical;
  PhysicalPosition at;
  {
    std::lock_guard lock(mu_);
    if (auto r = check_alive(); !r) return r;
    size = allowed_size(size);
    const PhysicalSize before = to_physical(size_);
    physical = to_physical(size);
    // A windowing system reports a resize only when the size changes (the GTK back end too).
    resized = before.width != physical.width || before.height != physical.height;
    size_ = size;
    if (position) {
      moved = position->x != position_.x || position->y != position_.y;
      position_ = *position;
      at = {static_cast<std::int32_t>(std::lround(position_.x * kScaleFactor)),
            static_cast<std::int32_t>(std::lround(position_.y * kScaleFactor))};
    }
  }
  if (moved) {
    WindowEvent e;
    e.kind = WindowEventKind::Moved;
    e.position = at;
    send_window_event(e);
  }
  if (resized) {
    WindowEvent e;
    e.kind = WindowEventKind::Resized;
    e.size = physical;
    send_window_event(e);
  }
  return {};
}

WindowResult HeadlessWindow::apply(Setting setting) {
  std::optional<LogicalPosition> position;
  LogicalSize size;
  {
    std::lock_guard lock(mu_);
    if (auto r = check_alive(); !r) return r;
    switch (setting) {
      case Setting::Fullscreen:
        // A request equal to the current state changes nothing and sends no events.
        if (state_.fullscreen_requested == state_.fullscreen) return {};
        state_.fullscreen = state_.fullscreen_requested;
        if (state_.fullscreen) {
          before_fullscreen_ = {position_, size_};
          position = LogicalPosition{0, 0};
          size = {screen().size.width / kScaleFactor, screen().size.height / kScaleFactor};
        } else {
          // Leaving full screen with no saved geometry keeps the current position and falls back
          // to the configured size.
          const auto before = before_fullscreen_.value_or(
              std::pair{position_, LogicalSize{config_.width, config_.height}});
          before_fullscreen_.reset();
          position = before.first;
          size = before.second;
        }
        break;
      case Setting::MinSize:
        // For example, a window at 300x200 that gets a new minimum of 400x150 becomes 400x200
        // through allowed_size in place, and Resized is sent.
        size = size_;  // grows to the new minimum, if it is smaller
        break;
      // Other settings do not touch the geometry here.
      default:
        return {};
    }
  }
  return place(position, size);
}

Result<WindowBase::Geometry, std::string> HeadlessWindow::geometry() const {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return Err(r.error());
  Geometry g;
  // Inner and outer geometry are the same, because no frame is drawn.
  g.inner_size = g.outer_size = to_physical(size_);
  g.inner_position = g.outer_position =
      PhysicalPosition{static_cast<std::int32_t>(std::lround(position_.x * kScaleFactor)),
                       static_cast<std::int32_t>(std::lround(position_.y * kScaleFactor))};
  g.scale_factor = kScaleFactor;
  return g;
}
Result<std::optional<Monitor>, std::string> HeadlessWindow::current_monitor() const {
  return std::optional<Monitor>(screen());
}
std::string HeadlessWindow::url() const { return config_.url; }

// The script is ignored: only the alive check decides the result.
Result<void, std::string> HeadlessWindow::eval(std::string_view script) {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return r;
  return {};
}

WindowResult HeadlessWindow::toggle_devtools() {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return r;
  devtools_open_ = !devtools_open_;
  return {};
}

Result<std::shared_ptr<ChildWebview>, std::string> HeadlessWindow::add_child_webview(
    const ChildWebviewOptions& options) {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return Err(r.error());
  auto child = std::make_shared<HeadlessChildWebview>(config_.label, options);
  // Closed children are pruned before each add so that they do not pile up. The window lock is
  // taken before a child's lock.
  std::erase_if(children_, [](const auto& c) { return !c->is_alive(); });
  children_.push_back(child);
  return std::shared_ptr<ChildWebview>(child);
}

std::vector<std::shared_ptr<ChildWebview>> HeadlessWindow::child_webviews() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ChildWebview>> out;
  for (const auto& child : children_) {
    if (child->is_alive()) out.push_back(child);
  }
  return out;
}

void HeadlessWindow::set_focused_by_system(bool focused) {
  {
    std::lock_guard lock(mu_);
    // Returning when the window is dead or the focus is unchanged keeps duplicate Focused events
    // from being sent.
    if (!alive_ || state_.focused == focused) return;
    state_.focused = focused;
  }
  // attention_answered runs after the lock is released, and only when the window gains the focus.
  if (focused) attention_answered();
  WindowEvent e;
  e.kind = WindowEventKind::Focused;
  e.focused = focused;
  send_window_event(e);
}

void HeadlessWindow::set_state(const nlohmann::json& state) {
  std::lock_guard lock(mu_);
  auto flag = [&](const char* key, bool& field) {
    // A key that is missing or not a boolean leaves its flag as it was.
    if (auto it = state.find(key); it != state.end() && it->is_boolean()) field = it->get<bool>();
  };
  flag("visible", state_.visible);
  flag("minimized", state_.minimized);
  flag("maximized", state_.maximized);
  flag("focused", state_.focused);
}

// Each child's state_json takes the child's lock while mu_ is held, the same window-then-child
// order that add_child_webview uses.
nlohmann::json HeadlessWindow::state_json() const {
  std::lock_guard lock(mu_);
  auto size = to_physical(size_);
  json webviews = json::array();
  for (const auto& child : children_) {
    if (child->is_alive()) webviews.push_back(child->state_json());
  }
  return {{"label", config_.label},
          {"url", config_.url},
          {"title", state_.title},
          {"alive", alive_.load()},
          {"visible", state_.visible},
          {"minimized", state_.minimized},
          {"maximized", state_.maximized},
          {"focused", state_.focused},
          {"fullscreen", state_.fullscreen},
          {"alwaysOnTop", state_.always_on_top},
          {"resizable", state_.resizable},
          {"decorations", config_.decorations},
          {"transparent", config_.transparent},
          {"skipTaskbar", config_.skip_taskbar},
          {"enabled", state_.enabled},
          {"theme", to_string(state_.theme.value_or(desktop_theme()))},
          {"userAttention", !state_.attention                              ? json(nullptr)
                            : *state_.attention == UserAttention::Critical ? json("critical")
                                                                           : json("informational")},
          {"minSize", state_.min_size ? json{{"width", state_.min_size->width},
                                             {"height", state_.min_size->height}}
                                      : json(nullptr)},
          {"width", size.width},
          {"height", size.height},
          {"x", std::lround(position_.x * kScaleFactor)},
          {"y", std::lround(position_.y * kScaleFactor)},
          {"devtools", devtools_open_},
          {"webviews", std::move(webviews)}};
}

}  // namespace zephyn::shell
