/*
 * Handles window events: a close request from the sign-in or update window may end the program,
 * and a focus change may hide the tray and notify pop-ups. handle_window_event sends each event
 * kind to its handler. The update-window case spawns exit_if_no_session on the async runtime,
 * because the session is behind an async mutex. The check for other open windows is made when the
 * close is requested, not when the lock is granted.
 */
#include "desktops/init.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "base/text.h"

namespace zephyn::desktops {
namespace {

// Only windows that are still alive count, so a window that is already gone cannot keep the
// program running.
bool any_open(shell::App& app, bool (*matches)(std::string_view label)) {
  for (const auto& w : app.windows()) {
    if (w->is_alive() && matches(w->label())) return true;
  }
  return false;
}

void on_close_requested(shell::App& app, const Services& services, const std::string& label) {
  if (label == "login") {
    // For example, closing the sign-in window while "home" is open leaves the program running;
    // with only "tray" open it exits with status 0.
    if (!any_open(app, [](std::string_view l) { return l == "home" || l == "update"; })) {
      app.exit(0);
    }
  } else if (label == "update") {
    auto data = services.app_data.get();
    if (!data) return;  // the setup hook registers it before any page can make `update`
    // The tray, capture and checkupdate windows, and the update window itself, are not counted, so
    // a tray icon alone does not keep the program alive once the update window closes.
    const bool other_windows_open = any_open(app, [](std::string_view l) {
      return l != "tray" && l != "update" && l != "capture" && l != "checkupdate";
    });
    // Detached, so the window event returns at once and the exit decision happens once the session
    // lock is granted.
    boost::asio::co_spawn(app.runtime().executor(),
                          exit_if_no_session(app, data->user_session, other_windows_open),
                          boost::asio::detached);
  }
}

// Hides a tray pop-up when another window gains the focus.
void hide_popup(shell::App& app, std::string_view label) {
  if (auto popup = app.get_window(label)) (void)popup->hide();
}

void on_focus_changed(shell::App& app, const shell::WindowEvent& event) {
  const std::string& label = event.label;
  // The tray pop-up hides when any other window gains the focus, and also when it loses the focus
  // itself; the notify pop-up below follows the same two rules.
  if (event.focused && label != "tray") hide_popup(app, "tray");
  if (!event.focused && label == "tray") {
    if (auto w = app.get_window(label)) {
      if (auto r = w->hide(); !r)
        logging::warn(kInitLogTarget, "Failed to hide tray window: {}", r.error());
    }
  }
  if (event.focused && label != "notify") hide_popup(app, "notify");
  if (!event.focused && label == "notify") {
    if (auto w = app.get_window(label)) {
      if (auto r = w->hide(); !r)
        logging::warn(kInitLogTarget, "Failed to hide notify window: {}", r.error());
    }
  }
}

}  // namespace

void handle_window_event(shell::App& app, const Services& services, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      on_close_requested(app, services, event.label);
      return;
    case shell::WindowEventKind::Focused:
      on_focus_changed(app, event);
      return;
    default:
      return;
  }
}

Awaitable<void> exit_if_no_session(shell::App& app,
                                   std::shared_ptr<AsyncMutex<UserSession>> user_session,
                                   bool other_windows_open) {
  auto session = co_await user_session->lock();
  // Because of the trim, a uid made only of whitespace counts as nobody signed in.
  if (text::trim(session->uid).empty() && !other_windows_open) app.exit(0);
}

}  // namespace zephyn::desktops
