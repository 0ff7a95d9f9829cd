#include "shell/window_base.h"

namespace zephyn::shell {
namespace {

// One field of the geometry, or the error that reading it gave.
template <class T, class G>
Result<T, std::string> field(const Result<G, std::string>& g, T G::*member) {
  if (!g) return Err(g.error());
  return (*g).*member;
}

}  // namespace

WindowBase::WindowBase(WindowConfig config, bool alive)
    : config_(std::move(config)), alive_(alive) {
  state_.title = config_.title.value_or(std::string(kDefaultWindowTitle));
  state_.always_on_top = config_.always_on_top;
  state_.resizable = config_.resizable;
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

std::string WindowBase::title() const { return read_state(&WindowState::title); }
bool WindowBase::is_visible() const { return read_state(&WindowState::visible); }
bool WindowBase::is_minimized() const { return read_state(&WindowState::minimized); }
bool WindowBase::is_maximized() const { return read_state(&WindowState::maximized); }
bool WindowBase::is_focused() const { return read_state(&WindowState::focused); }
bool WindowBase::is_fullscreen() const {
  return read_state(&WindowState::fullscreen) || config_.fullscreen;
}
bool WindowBase::is_always_on_top() const { return read_state(&WindowState::always_on_top); }
bool WindowBase::is_resizable() const { return read_state(&WindowState::resizable); }

}  // namespace zephyn::shell
