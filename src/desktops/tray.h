// The tray icon's handler: a left click brings the main (or sign-in) window forward, a right
// press places the `tray` pop-up with its lower-left corner at the click, and the pointer
// entering or leaving the icon is announced to the `notify` pop-up.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"

namespace zephyn::desktops {

inline constexpr std::string_view kTrayLogTarget = "zephyn_app_lib::desktops::tray";

void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// Where the `tray` pop-up goes for a right press at `click`: its lower-left corner at the
// click (rounded halves away from zero), kept inside the work area of the monitor that holds
// the click, or of the nearest one; the left and top edges win over the right and bottom.
shell::PhysicalPosition tray_popup_position(shell::ScreenPoint click, shell::PhysicalSize outer,
                                            const std::vector<shell::Monitor>& monitors);

// The `notify_enter` payload: the icon's rectangle as record text.
std::string tray_rect_json(const shell::TrayRect& rect);

}  // namespace zephyn::desktops
