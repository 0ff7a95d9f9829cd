// Which of GDK's display back ends the desktop program asks for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephyn::shell {

// "x11,*" when DISPLAY is set and GDK_BACKEND is not: under a Wayland session the program
// then runs on XWayland, where tray positions, screen capture and global shortcuts work; any
// other back end stays a fallback. None otherwise: GDK chooses (or the user has).
std::optional<std::string> preferred_gdk_backends(
    const std::function<std::optional<std::string>(std::string_view)>& env);

}  // namespace zephyn::shell
