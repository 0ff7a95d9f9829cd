// What the windows do when the front end logs out: the sign-in and tray windows stay as they
// are, the capture and update-check windows are hidden for later, every other window is
// hidden and destroyed, and the `notify` pop-up is made again, hidden, for the next sign-in.
#pragma once

#include "base/async.h"
#include "shell/app.h"

namespace zephyn {

// The listener of the front-end event "logout": starts close_windows_on_logout and returns.
void on_logout_event(shell::App& app, const shell::Event& event);

// The window work runs on the main thread, one window after the other; the task ends when
// the last log line is written.
Awaitable<void> close_windows_on_logout(shell::App& app);

}  // namespace zephyn
