// The `screenshot` command: the raw RGBA pixels of a rectangle of the monitor that holds the
// point (100, 100), as unpadded Base64. Synchronous: it runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/command_registry.h"
#include "desktops/screen_source.h"

namespace zephyn::desktops {

// Decimal texts as the arguments are written: an optional sign ("+" or "-" for the signed
// form, "+" only for the unsigned one), then one or more ASCII digits, nothing else.
std::optional<std::int32_t> parse_i32_text(std::string_view text);
std::optional<std::uint32_t> parse_u32_text(std::string_view text);

// The area in device pixels, relative to the monitor's corner, after clipping to the monitor.
struct PixelArea {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Moves the left and top edges inside the monitor, cuts the right and bottom edges at its
// edges and scales the result; an empty area is an error text.
Result<PixelArea, std::string> clip_capture_area(const MonitorInfo& monitor, std::int32_t x,
                                                 std::int32_t y, std::uint32_t width,
                                                 std::uint32_t height);

struct ScreenshotArgs {
  std::string x, y, width, height;
};

// The whole command after argument decoding, checks in their order; the reply's Base64 text
// or the failure text. `open_source` is where the screen comes from.
Result<std::string, std::string> take_screenshot(
    const ScreenshotArgs& args,
    Result<std::unique_ptr<ScreenSource>, std::string> (*open_source)());

CommandResult screenshot(CommandContext& ctx);

void register_screenshot_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
