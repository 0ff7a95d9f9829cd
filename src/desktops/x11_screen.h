// The screen source of an X server (the desktop program's display, or any DISPLAY).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "desktops/screen_source.h"

namespace zephyn::desktops {

// The X server named by DISPLAY; fails when there is none or it cannot be reached.
AppResult<std::unique_ptr<ScreenSource>> open_x11_screen_source();

}  // namespace zephyn::desktops
