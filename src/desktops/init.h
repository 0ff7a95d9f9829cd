// What the windows do when they are asked to close or gain or lose the focus: closing the
// sign-in window ends the program unless the main or update window is open; closing the
// update window ends it when nobody is signed in and no other window is open; the tray
// pop-ups hide whenever another window gains the focus or they lose it.
#pragma once

#include <memory>
#include <string_view>

#include "base/async.h"
#include "context/app_data.h"
#include "context/services.h"
#include "shell/app.h"

namespace zephyn::desktops {

inline constexpr std::string_view kInitLogTarget = "zephyn_app_lib::desktops::init";

// The window-event handler; main thread. It never keeps a window from closing.
void handle_window_event(shell::App& app, const Services& services, shell::WindowEvent& event);

// Ends the program with status 0 when the signed-in user id is blank and no other window
// was open when the update window was asked to close.
Awaitable<void> exit_if_no_session(shell::App& app,
                                   std::shared_ptr<AsyncMutex<UserSession>> user_session,
                                   bool other_windows_open);

}  // namespace zephyn::desktops
