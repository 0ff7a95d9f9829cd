// The setup hook and the two small pieces about the application as a whole: the ready
// flag and the second-start callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "context/services.h"
#include "shell/app.h"

namespace zephyn {

// The services of one application, before its setup: what they make themselves is made.
std::shared_ptr<Services> make_services();

// True once the setup hook has registered the shared state (AppData); never cleared.
bool is_app_state_ready(const Services& services);

// Runs once on the main thread when the loop is ready and the declared windows exist:
// widens the file-system scope, listens to "logout", waits for init_app_data, registers
// AppData and the sign-in listener state, announces "app-state-ready" and makes the tray icon.
Result<void, std::string> setup_app(shell::App& app, Services& services);

// A second start of the program: brings the window "home" forward, if there is one.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// "Quillet" when the first preferred language starts with "zh" (any case), else "Zephyn".
std::string tray_tooltip(const std::vector<std::string>& languages);

// The window-event handler: the desktop integration's, then a destroyed window's payload is
// dropped.
void on_window_event(shell::App& app, Services& services, shell::WindowEvent& e);

}  // namespace zephyn
