// The five windows created hidden at start-up, in declaration order. Back ends build them from
// these records; other code finds them by label.
#pragma once

#include <span>
#include <string_view>

#include "shell/window.h"

namespace zephyn::manifest {

// The declarations are the shell's own window configurations, handed to the back ends as they are.
using shell::Theme;
using shell::TitleBarStyle;
using shell::WindowConfig;

// "login", "tray", "notify", "capture", "checkupdate", in that order.
std::span<const WindowConfig> window_configs();

// The declaration with this label, or nullptr ("home" and "update" are made by the front end).
const WindowConfig* find_window_config(std::string_view label);

}  // namespace zephyn::manifest
