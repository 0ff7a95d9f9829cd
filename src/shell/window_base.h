// What every back end's window shares: its declaration, the state kept between the
// platform's reports with the lock that guards it, the getters over that state, and the
// Window operations as a few hooks. A back end implements the hooks, and the getters its
// platform answers itself.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "shell/window.h"

namespace zephyn::shell {

class WindowBase : public Window, public Webview {
 public:
  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  Webview& webview() override { return *this; }

  WindowResult show() override { return run(Command::Show); }
  WindowResult hide() override { return run(Command::Hide); }
  WindowResult set_focus() override { return run(Command::Focus); }
  WindowResult minimize() override { return run(Command::Minimize); }
  WindowResult unminimize() override { return run(Command::Unminimize); }
  WindowResult maximize() override { return run(Command::Maximize); }
  WindowResult unmaximize() override { return run(Command::Unmaximize); }
  WindowResult center() override { return run(Command::Center); }
  WindowResult close() override { return run(Command::Close); }
  WindowResult destroy() override { return run(Command::Destroy); }

  WindowResult set_title(std::string title) override;
  WindowResult set_always_on_top(bool on_top) override;
  WindowResult set_resizable(bool resizable) override;
  WindowResult set_fullscreen(bool fullscreen) override;
  WindowResult set_min_size(std::optional<LogicalSize> size) override;
  WindowResult set_enabled(bool enabled) override;
  WindowResult request_user_attention(std::optional<UserAttention> attention) override;
  WindowResult set_theme(std::optional<Theme> theme) override;
  WindowResult toggle_maximize() override;

  Result<PhysicalSize, std::string> inner_size() const override;
  Result<PhysicalSize, std::string> outer_size() const override;
  Result<PhysicalPosition, std::string> inner_position() const override;
  Result<PhysicalPosition, std::string> outer_position() const override;
  Result<double, std::string> scale_factor() const override;

  std::string title() const override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  // Full screen as asked for (a bare X server grants nothing), or as the platform reports it.
  bool is_fullscreen() const override;
  bool is_always_on_top() const override;
  bool is_resizable() const override;
  bool is_enabled() const override;
  Theme theme() const override;
  std::optional<UserAttention> user_attention() const override;
  bool is_alive() const override { return alive_.load(); }

 protected:
  // `alive` is false for a back end that builds its platform window later.
  WindowBase(WindowConfig config, bool alive);

  // The operations without arguments, as one hook.
  enum class Command {
    Show,
    Hide,
    Focus,
    Minimize,
    Unminimize,
    Maximize,
    Unmaximize,
    Center,
    Close,
    Destroy
  };
  virtual WindowResult run(Command command) = 0;

  // A setting already recorded in state_, for the platform to take over.
  enum class Setting {
    Title,
    AlwaysOnTop,
    Resizable,
    Fullscreen,
    MinSize,
    Enabled,
    Attention,
    Theme
  };
  virtual WindowResult apply(Setting setting) = 0;

  // The theme a window without one of its own shows.
  virtual Theme desktop_theme() const { return Theme::Light; }
  // Hands an event of this window to the application, on the main thread.
  virtual void send_window_event(WindowEvent event) = 0;
  // The window got the focus: a request for the user's attention has been answered.
  void attention_answered();

  // Sizes and positions in physical pixels, read in one go.
  struct Geometry {
    PhysicalSize inner_size, outer_size;
    PhysicalPosition inner_position, outer_position;
    double scale_factor = 1.0;
  };
  virtual Result<Geometry, std::string> geometry() const = 0;

  // Reads one field of the state under the lock.
  template <class T>
  T read_state(T WindowState::*field) const {
    std::lock_guard lock(mu_);
    return state_.*field;
  }

  const WindowConfig config_;
  std::atomic<bool> alive_;
  // Guards state_, and whatever else a back end keeps for other threads to read.
  mutable std::mutex mu_;
  WindowState state_;
};

}  // namespace zephyn::shell
