// The screen source of an X server (the desktop program's display, or any DISPLAY).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktops/screen_source.h"

namespace zephyn::desktops {

// The X server named by DISPLAY; fails when there is none or it cannot be reached.
AppResult<std::unique_ptr<ScreenSource>> open_x11_screen_source();

namespace detail {

// How long a kept segment larger than a full HD capture needs may go unused before it goes back
// to the system (5 s unless a test shortens it); a deadline already running moves to match.
// Returns the time it replaces.
std::chrono::milliseconds set_large_segment_idle(std::chrono::milliseconds idle);
// How many times that idle time has run out since the process started.
std::uint64_t large_segment_idle_ends();
// Waits until the count above passes `seen`; false when it has not within `timeout`.
bool wait_large_segment_idle_end(std::uint64_t seen, std::chrono::milliseconds timeout);

}  // namespace detail

}  // namespace zephyn::desktops
