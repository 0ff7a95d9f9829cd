#include "shell/headless/headless_window.h"

#include <fmt/format.h>

#include <cmath>

#include "shell/headless/headless_backend.h"

namespace zephyn::shell {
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

HeadlessWindow::HeadlessWindow(App& app, HeadlessBackend& backend, WindowConfig config)
    : WindowBase(std::move(config), true), app_(app), backend_(backend) {
  state_.visible = config_.visible;
  state_.maximized = config_.maximized;
  state_.fullscreen = config_.fullscreen;
  size_ = {config_.width, config_.height};
  if (state_.fullscreen)
    size_ = {screen().size.width / kScaleFactor, screen().size.height / kScaleFactor};
  if (config_.center) {
    position_ = {(screen().size.width / kScaleFactor - size_.width) / 2,
                 (screen().size.height / kScaleFactor - size_.height) / 2};
  } else {
    position_ = {config_.x.value_or(0), config_.y.value_or(0)};
  }
  // The focus arrives as an event once the window exists (see HeadlessBackend::create_window).
}

WindowResult HeadlessWindow::check_alive() const {
  if (!alive_) return Err(fmt::format("window `{}` has been destroyed", config_.label));
  return {};
}

void HeadlessWindow::send_event(WindowEvent event) {
  event.label = config_.label;
  // Window events reach the application on the main thread, as a windowing system's do.
  App* app = &app_;
  app_.run_on_main_thread([app, event]() mutable { app->handle_window_event(event); });
}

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
      ZEPHYN_SET(state_.visible = false; lost_focus = state_.focused; state_.focused = false);
      if (lost_focus) {
        WindowEvent e;
        e.kind = WindowEventKind::Focused;
        e.focused = false;
        send_event(e);
      }
      return {};
    case Command::Focus: {
      {
        std::lock_guard lock(mu_);
        if (auto r = check_alive(); !r) return r;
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
      WindowEvent e;
      e.kind = WindowEventKind::CloseRequested;
      send_event(e);
      return {};
    }
    case Command::Destroy: {
      ZEPHYN_SET(alive_ = false; state_.visible = false; state_.focused = false);
      backend_.write({{"window", "destroyed"}, {"label", config_.label}});
      WindowEvent e;
      e.kind = WindowEventKind::Destroyed;
      send_event(e);
      return {};
    }
  }
  return {};
}
WindowResult HeadlessWindow::set_size(LogicalSize size) {
  if (size.width <= 0 || size.height <= 0) return Err(std::string("window size must be positive"));
  bool changed = false;
  const PhysicalSize physical = to_physical(size);
  ZEPHYN_SET(const PhysicalSize before = to_physical(size_);
             changed = before.width != physical.width || before.height != physical.height;
             size_ = size);
  // A windowing system reports a resize only when the size changes (the GTK back end too).
  if (!changed) return {};
  WindowEvent e;
  e.kind = WindowEventKind::Resized;
  e.size = physical;
  send_event(e);
  return {};
}
WindowResult HeadlessWindow::set_position(LogicalPosition position) {
  ZEPHYN_SET(position_ = position);
  WindowEvent e;
  e.kind = WindowEventKind::Moved;
  e.position = {static_cast<std::int32_t>(std::lround(position.x * kScaleFactor)),
                static_cast<std::int32_t>(std::lround(position.y * kScaleFactor))};
  send_event(e);
  return {};
}
WindowResult HeadlessWindow::set_physical_position(PhysicalPosition position) {
  return set_position({position.x / kScaleFactor, position.y / kScaleFactor});
}
#undef ZEPHYN_SET

Result<WindowBase::Geometry, std::string> HeadlessWindow::geometry() const {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return Err(r.error());
  Geometry g;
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

Result<void, std::string> HeadlessWindow::eval(std::string_view script) {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return r;
  return {};
}

void HeadlessWindow::set_focused_by_system(bool focused) {
  {
    std::lock_guard lock(mu_);
    if (!alive_ || state_.focused == focused) return;
    state_.focused = focused;
  }
  WindowEvent e;
  e.kind = WindowEventKind::Focused;
  e.focused = focused;
  send_event(e);
}

void HeadlessWindow::set_state(const nlohmann::json& state) {
  std::lock_guard lock(mu_);
  auto flag = [&](const char* key, bool& field) {
    if (auto it = state.find(key); it != state.end() && it->is_boolean()) field = it->get<bool>();
  };
  flag("visible", state_.visible);
  flag("minimized", state_.minimized);
  flag("maximized", state_.maximized);
  flag("focused", state_.focused);
}

nlohmann::json HeadlessWindow::state_json() const {
  std::lock_guard lock(mu_);
  auto size = to_physical(size_);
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
          {"width", size.width},
          {"height", size.height},
          {"x", std::lround(position_.x * kScaleFactor)},
          {"y", std::lround(position_.y * kScaleFactor)}};
}

}  // namespace zephyn::shell
