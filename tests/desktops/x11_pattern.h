// Drawing on a test X server's root window, kept apart from the tests because Xlib's macros
// (None, Bool, Status) collide with GoogleTest's names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zephyn::testing {

// Fills 8x8 blocks of the root window with colours that differ from block to block and
// returns the screen's expected RGBA bytes (fourth byte 255), top row first. On a screen of
// colour masks each channel value shows as the nearest 8-bit level; on a screen with a colour
// map (depth 8) the blocks share 64 colours, each as the map holds it.
std::vector<std::uint8_t> draw_pattern(const std::string& display, int width, int height);

// One rectangle of colour 0xRRGGBB on the root window.
bool fill_rect(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb);

// Makes one RandR monitor at the given place stand in for the screen's output.
bool set_only_monitor(const std::string& display, int x, int y, int w, int h);

}  // namespace zephyn::testing
