/*
 * Keeps a platform window's state under mu_ and turns each Window operation into a back-end hook.
 * A setter records the new value in state_ under the lock, releases the lock, then calls apply()
 * with the Setting that changed, and the back end takes the value from state_. The getters read
 * state_ under the same lock, and each size or position getter reads one field of a single
 * geometry() call.
 */
#include "shell/window_base.h"

#include <cmath>

namespace zephyn::shell {
namespace {

// One field of the geometry, or the error that reading it gave.
template <class T, class G>
Result<T, std::string> field(const Result<G, std::string>& g, T G::*member) {
  // An error from geometry() passes through unchanged as this field's error; otherwise the chosen
  // member is copied out.
  if (!g) return Err(g.error());
  return (*g).*member;
}

}  // namespace

WindowBase::WindowBase(WindowConfig config, bool alive)
    : config_(std::move(config)), alive_(alive) {
  state_.title = config_.title.value_or(std::string(kDefaultWindowTitle));
  state_.always_on_top = config_.always_on_top;
  state_.resizable = config_.resizable;
  state_.fullscreen_requested = config_.fullscreen;
  state_.theme = config_.theme;
  // A minimum size is recorded only when at least one bound is configured, and a missing bound
  // takes 0: min_width 300 alone gives {300, 0}.
  if (config_.min_width || config_.min_height)
    state_.min_size = LogicalSize{config_.min_width.value_or(0), config_.min_height.value_or(0)};
}

Result<PhysicalSize, std::string> WindowBase::inner_size() const {
  return field(geometry(), &Geometry::inner_size);
}
Result<PhysicalSize, std::string> WindowBase::outer_size() const {
  return field(geometry(), &Geometry::outer_size);
}
Result<PhysicalPosition, std::string> WindowBase::inner_position() const {
  return field(geometry(), &Geometry::inner_position);
}
Result<PhysicalPosition, std::string> WindowBase::outer_position() const {
  return field(geometry(), &Geometry::outer_position);
}
Result<double, std::string> WindowBase::scale_factor() const {
  return field(geometry(), &Geometry::scale_factor);
}

WindowResult WindowBase::set_title(std::string title) {
  {
    // The lock is released before apply(), so an apply that takes mu_ to read state_ does not
    // block on this non-recursive mutex.
    std::lock_guard lock(mu_);
    state_.title = std::move(title);
  }
  return apply(Setting::Title);
}
WindowResult WindowBase::set_always_on_top(bool on_top) {
  {
    std::lock_guard lock(mu_);
    state_.always_on_top = on_top;
  }
  return apply(Setting::AlwaysOnTop);
}
WindowResult WindowBase::set_resizable(bool resizable) {
  {
    std::lock_guard lock(mu_);
    state_.resizable = resizable;
  }
  return apply(Setting::Resizable);
}

WindowResult WindowBase::set_fullscreen(bool fullscreen) {
  {
    std::lock_guard lock(mu_);
    // What the platform has granted stays until it reports the change.
    state_.fullscreen_requested = fullscreen;
  }
  return apply(Setting::Fullscreen);
}
WindowResult WindowBase::set_min_size(std::optional<LogicalSize> size) {
  // NaN and infinities fail std::isfinite and a negative bound fails the sign test; either way the
  // error returns before state_ changes or apply() runs. nullopt skips the checks and clears the
  // minimum.
  if (size && (size->width < 0 || size->height < 0 || !std::isfinite(size->width) ||
               !std::isfinite(size->height)))
    return Err(std::string("a minimum size must be finite and not negative"));
  {
    std::lock_guard lock(mu_);
    state_.min_size = size;
  }
  return apply(Setting::MinSize);
}
WindowResult WindowBase::set_enabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    state_.enabled = enabled;
  }
  return apply(Setting::Enabled);
}
WindowResult WindowBase::request_user_attention(std::optional<UserAttention> attention) {
  {
    std::lock_guard lock(mu_);
    state_.attention = attention;
  }
  return apply(Setting::Attention);
}
void WindowBase::attention_answered() {
  {
    std::lock_guard lock(mu_);
    // With no request pending, apply() is not called; otherwise the back end is told to drop the
    // request, and its result is discarded.
    if (!state_.attention) return;
    state_.attention.reset();
  }
  (void)apply(Setting::Attention);
}
WindowResult WindowBase::set_theme(std::optional<Theme> theme) {
  const Theme desktop = desktop_theme();
  Theme before, after;
  {
    std::lock_guard lock(mu_);
    before = state_.theme.value_or(desktop);
    state_.theme = theme;
    after = state_.theme.value_or(desktop);
  }
  auto applied = apply(Setting::Theme);
  // ThemeChanged goes out only when apply() succeeded and the effective theme differs: with the
  // desktop on Dark and no window theme, set_theme(Dark) leaves before and after both Dark and
  // sends nothing.
  if (applied && before != after) {
    WindowEvent event;
    event.kind = WindowEventKind::ThemeChanged;
    event.theme = after;
    send_window_event(std::move(event));
  }
  return applied;
}
WindowResult WindowBase::toggle_maximize() {
  // A window that is not alive still calls maximize(), so the caller gets the back end's answer
  // for a gone window instead of a silent success.
  if (!is_alive()) return maximize();  // the back end's "gone" answer
  // A window that cannot be resized, or is configured as not maximizable, succeeds without doing
  // anything.
  if (!is_resizable() || !config_.maximizable) return {};
  return is_maximized() ? unmaximize() : maximize();
}

std::string WindowBase::title() const { return read_state(&WindowState::title); }
bool WindowBase::is_visible() const { return read_state(&WindowState::visible); }
bool WindowBase::is_minimized() const { return read_state(&WindowState::minimized); }
bool WindowBase::is_maximized() const { return read_state(&WindowState::maximized); }
bool WindowBase::is_focused() const { return read_state(&WindowState::focused); }
bool WindowBase::is_fullscreen() const {
  std::lock_guard lock(mu_);
  // True as soon as full screen is requested, before the platform grants it, and also while the
  // platform reports it.
  return state_.fullscreen || state_.fullscreen_requested;
}
bool WindowBase::is_always_on_top() const { return read_state(&WindowState::always_on_top); }
bool WindowBase::is_resizable() const { return read_state(&WindowState::resizable); }
bool WindowBase::is_enabled() const { return read_state(&WindowState::enabled); }
Theme WindowBase::theme() const {
  const Theme desktop = desktop_theme();
  return read_state(&WindowState::theme).value_or(desktop);
}
std::optional<UserAttention> WindowBase::user_attention() const {
  return read_state(&WindowState::attention);
}

}  // namespace zephyn::shell
