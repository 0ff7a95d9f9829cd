/*
 * Holds a child webview's label, URL, position, size and devtools flag in memory under mu_. Every
 * mutator and eval first checks that the view is still open, and after close they return an error
 * that names its label. The getters still return the last values after close. state_json turns the
 * logical geometry into physical pixels with the window scale factor.
 */
#include "shell/headless/headless_webview.h"

#include <fmt/format.h>

#include <cmath>

#include "shell/headless/headless_window.h"

namespace zephyn::shell {

WindowResult HeadlessChildWebview::check_alive() const {
  if (!alive_) return Err(fmt::format("webview `{}` has been closed", options_.label));
  return {};
}

// The script is never run: the result only says whether the view is still open.
Result<void, std::string> HeadlessChildWebview::eval(std::string_view) {
  std::lock_guard lock(mu_);
  return check_alive();
}

WindowResult HeadlessChildWebview::toggle_devtools() {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return r;
  devtools_open_ = !devtools_open_;
  return {};
}

LogicalPosition HeadlessChildWebview::position() const {
  std::lock_guard lock(mu_);
  return options_.position;
}

LogicalSize HeadlessChildWebview::size() const {
  std::lock_guard lock(mu_);
  return options_.size;
}

WindowResult HeadlessChildWebview::set_position(LogicalPosition position) {
  // This runs before the lock and the alive check, so a non-finite position is reported even for a
  // closed view.
  if (!std::isfinite(position.x) || !std::isfinite(position.y))
    return Err(std::string("a webview position must be finite"));
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return r;
  options_.position = position;
  return {};
}

WindowResult HeadlessChildWebview::set_size(LogicalSize size) {
  // The `!(x > 0)` form also rejects NaN, since every comparison with NaN is false. Widths of 0,
  // -1 and NaN all fail here.
  if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) ||
      !std::isfinite(size.height))
    return Err(std::string("a webview size must be positive"));
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return r;
  options_.size = size;
  return {};
}

WindowResult HeadlessChildWebview::close() {
  std::lock_guard lock(mu_);
  if (auto r = check_alive(); !r) return r;
  alive_ = false;
  return {};
}

bool HeadlessChildWebview::is_alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

nlohmann::json HeadlessChildWebview::state_json() const {
  std::lock_guard lock(mu_);
  // For example, with kScaleFactor 1.0 a logical x of 10.6 becomes 11, because lround rounds
  // halves away from zero.
  const double scale = HeadlessWindow::kScaleFactor;
  return {{"label", options_.label},
          {"window", window_label_},
          {"url", options_.url},
          {"x", std::lround(options_.position.x * scale)},
          {"y", std::lround(options_.position.y * scale)},
          {"width", std::lround(options_.size.width * scale)},
          {"height", std::lround(options_.size.height * scale)},
          {"devtools", devtools_open_}};
}

}  // namespace zephyn::shell
