// The screen source of an X server (the desktop program's display, or any DISPLAY).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "desktops/screen_source.h"

namespace zephyn::desktops {

// The X server named by DISPLAY; fails when there is none or it cannot be reached.
Result<std::unique_ptr<ScreenSource>, std::string> open_x11_screen_source();

}  // namespace zephyn::desktops
