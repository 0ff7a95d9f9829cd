// A window of the headless back end: its whole state in memory, its events delivered to
// the application on the main thread as a real window's would be.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.h"
#include "shell/headless/headless_webview.h"
#include "shell/window_base.h"

namespace zephyn::shell {

class HeadlessBackend;

class HeadlessWindow : public WindowBase, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  static constexpr double kScaleFactor = 1.0;
  // The one monitor of the headless back end.
  static const Monitor& screen();

  HeadlessWindow(App& app, HeadlessBackend& backend, WindowConfig config);

  WindowResult set_size(LogicalSize size) override;
  WindowResult set_position(LogicalPosition position) override;
  WindowResult set_physical_position(PhysicalPosition position) override;
  // The one headless monitor.
  Result<std::optional<Monitor>, std::string> current_monitor() const override;

  // Webview: the page is never loaded; scripts are accepted while the window lives.
  std::string url() const override;
  Result<void, std::string> eval(std::string_view script) override;
  WindowResult toggle_devtools() override;

  Result<std::shared_ptr<ChildWebview>, std::string> add_child_webview(
      const ChildWebviewOptions& options) override;
  std::vector<std::shared_ptr<ChildWebview>> child_webviews() const override;

  // The focus as the windowing system reports it: sets the flag and sends the event.
  void set_focused_by_system(bool focused);
  // Sets state flags directly, without events (for scripted tests).
  void set_state(const nlohmann::json& state);
  // The whole state as one JSON object.
  nlohmann::json state_json() const;

 private:
  // Flags and geometry change in memory, with the events a real window would send.
  WindowResult run(Command command) override;
  // Full screen and a minimum size change the geometry, with the events a real window sends.
  WindowResult apply(Setting setting) override;
  Result<Geometry, std::string> geometry() const override;
  WindowResult check_alive() const;
  void send_window_event(WindowEvent event) override;
  // The size the window may have: at least its minimum. Under mu_.
  LogicalSize allowed_size(LogicalSize size) const;
  // Moves and sizes the window, reporting what changed.
  WindowResult place(std::optional<LogicalPosition> position, LogicalSize size);

  App& app_;
  HeadlessBackend& backend_;
  LogicalSize size_;          // guarded by mu_
  LogicalPosition position_;  // guarded by mu_
  // Where the window was before it covered the screen. Guarded by mu_.
  std::optional<std::pair<LogicalPosition, LogicalSize>> before_fullscreen_;
  std::vector<std::shared_ptr<HeadlessChildWebview>> children_;  // guarded by mu_
  bool devtools_open_ = false;                                   // guarded by mu_
};

}  // namespace zephyn::shell
