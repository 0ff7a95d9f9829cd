#include "lib/logout.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "manifest/windows.h"

namespace zephyn {
namespace {

using WindowPtr = std::shared_ptr<shell::Window>;

// Runs `fn` on the main thread and resumes on the runtime once it has run. The GTK back
// end's window calls would otherwise block a runtime worker until the loop got to them.
Awaitable<void> on_main_thread(shell::App& app, std::function<void()> fn) {
  auto start = [&app, &fn](auto handler) {
    using Handler = decltype(handler);
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    app.run_on_main_thread([work = std::move(fn), held] {
      work();
      auto ex = boost::asio::get_associated_executor(**held);
      boost::asio::post(ex, [h = std::move(**held)]() mutable { std::move(h)(); });
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      start, boost::asio::use_awaitable);
}

// Sorts the open windows, hides the kept ones and hides and destroys the others.
void close_windows(shell::App& app) {
  std::vector<WindowPtr> open;
  for (auto& w : app.windows()) {
    if (w->is_alive()) open.push_back(std::move(w));
  }
  logging::info(logging::kAppTarget, "[LOGOUT] Found {} windows", open.size());
  std::vector<WindowPtr> keep, close;
  for (auto& w : open) {
    const std::string& label = w->label();
    if (label == "tray" || label == "login") {
      logging::info(logging::kAppTarget, "[LOGOUT] Skipping window: {}", label);
    } else if (label == "capture" || label == "checkupdate") {
      logging::info(logging::kAppTarget, "[LOGOUT] Marking window for preservation: {}", label);
      keep.push_back(w);
    } else {
      logging::info(logging::kAppTarget, "[LOGOUT] Marking window for closure: {}", label);
      close.push_back(w);
    }
  }
  for (const auto& w : keep) {
    logging::info(logging::kAppTarget, "[LOGOUT] Hiding window (preserving): {}", w->label());
    if (auto r = w->hide(); !r)
      logging::warn(logging::kAppTarget, "[LOGOUT] Failed to hide window {}: {}", w->label(),
                    r.error());
  }
  for (const auto& w : close) {
    const std::string label = w->label();
    logging::info(logging::kAppTarget, "[LOGOUT] Closing window: {}", label);
    (void)w->hide();
    if (auto r = w->destroy(); r) {
      logging::info(logging::kAppTarget, "[LOGOUT] Successfully closed window: {}", label);
    } else if (auto again = app.get_window(label); again && again->is_alive()) {
      logging::warn(logging::kAppTarget,
                    "[LOGOUT] Warning when closing window {}: {} (this is usually normal)", label,
                    r.error());
    } else {
      logging::info(logging::kAppTarget, "[LOGOUT] Window {} no longer exists, skipping closure",
                    label);
    }
  }
}

// The tray's hover pop-up must exist for the next sign-in in this process.
void recreate_notify(shell::App& app) {
  if (app.get_window("notify")) return;
  const shell::WindowConfig* declared = manifest::find_window_config("notify");
  if (declared == nullptr) return;
  shell::WindowConfig config = *declared;
  config.visible = false;
  if (auto r = app.create_window(config); !r)
    logging::warn(logging::kAppTarget, "[LOGOUT] Failed to recreate notify window: {}", r.error());
}

}  // namespace

void on_logout_event(shell::App& app, const shell::Event&) {
  boost::asio::co_spawn(app.runtime().executor(), close_windows_on_logout(app),
                        boost::asio::detached);
}

Awaitable<void> close_windows_on_logout(shell::App& app) {
  logging::info(logging::kAppTarget,
                "[LOGOUT] Starting to close windows and preserve capture/checkupdate windows");
  std::function<void()> close = [&app] { close_windows(app); };
  co_await on_main_thread(app, std::move(close));
  // A separate turn of the loop: the destroyed windows have left the registry by then.
  std::function<void()> recreate = [&app] { recreate_notify(app); };
  co_await on_main_thread(app, std::move(recreate));
  logging::info(logging::kAppTarget,
                "[LOGOUT] Logout completed - windows closed and capture/checkupdate windows "
                "preserved");
}

}  // namespace zephyn
