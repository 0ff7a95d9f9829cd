// A window of the headless back end: its whole state in memory, its events delivered to
// the application on the main thread as a real window's would be.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.h"

namespace zephyn::shell {

class HeadlessBackend;

class HeadlessWindow : public Window,
                       public Webview,
                       public std::enable_shared_from_this<HeadlessWindow> {
 public:
  static constexpr double kScaleFactor = 1.0;

  HeadlessWindow(App& app, HeadlessBackend& backend, WindowConfig config);

  // Window
  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  WindowResult show() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  WindowResult minimize() override;
  WindowResult unminimize() override;
  WindowResult maximize() override;
  WindowResult unmaximize() override;
  WindowResult center() override;
  WindowResult close() override;
  WindowResult destroy() override;
  WindowResult set_size(LogicalSize size) override;
  WindowResult set_position(LogicalPosition position) override;
  WindowResult set_title(std::string title) override;
  WindowResult set_always_on_top(bool on_top) override;
  WindowResult set_resizable(bool resizable) override;
  Result<PhysicalSize, std::string> inner_size() const override;
  Result<PhysicalSize, std::string> outer_size() const override;
  Result<PhysicalPosition, std::string> inner_position() const override;
  Result<PhysicalPosition, std::string> outer_position() const override;
  Result<double, std::string> scale_factor() const override;
  Result<std::optional<Monitor>, std::string> current_monitor() const override;
  std::string title() const override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  bool is_fullscreen() const override;
  bool is_always_on_top() const override;
  bool is_resizable() const override;
  bool is_alive() const override;
  Webview& webview() override { return *this; }

  // Webview
  std::string url() const override;
  Result<void, std::string> eval(std::string_view script) override;

  // The focus as the windowing system reports it: sets the flag and sends the event.
  void set_focused_by_system(bool focused);
  // Sets state flags directly, without events (for scripted tests).
  void set_state(const nlohmann::json& state);
  // The whole state as one JSON object.
  nlohmann::json state_json() const;

 private:
  WindowResult check_alive() const;
  void send_event(WindowEvent event);

  App& app_;
  HeadlessBackend& backend_;
  const WindowConfig config_;
  mutable std::mutex mu_;
  bool alive_ = true;
  WindowState state_;
  LogicalSize size_;
  LogicalPosition position_;
};

}  // namespace zephyn::shell
