// The `screenshot` command: the raw RGBA pixels of a rectangle of the monitor that holds the
// point (100, 100), as unpadded Base64. Synchronous as the dispatcher sees it: called on the
// main thread, which hands the capture, the conversion and the encoding to the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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
// edges and scales the result; an empty area is an InvalidArgument error.
AppResult<PixelArea> clip_capture_area(const MonitorInfo& monitor, std::int32_t x, std::int32_t y,
                                       std::uint32_t width, std::uint32_t height);

// The largest capture, in device pixels: its RGBA bytes (1 GiB) and their Base64 text are
// held in memory at once.
inline constexpr std::uint64_t kMaxCapturePixels = std::uint64_t{16384} * 16384;

struct ScreenshotArgs {
  std::string x, y, width, height;
};

// A capture and the area, in device pixels, it was taken for.
struct CapturedScreenshot {
  std::unique_ptr<CapturedPixels> pixels;
  PixelArea area;
};

// The command's checks in their order and the capture itself, on the calling thread (captures
// never overlap: the screen's connection is held through each one): the captured pixels, or the
// failure (an argument refused is InvalidArgument, an area too large LimitReached, the screen's own
// failures keep their kinds). `open_source` is where the screen comes from.
using ScreenSourceOpener = AppResult<std::unique_ptr<ScreenSource>> (*)();
AppResult<CapturedScreenshot> capture_screenshot(const ScreenshotArgs& args,
                                                 ScreenSourceOpener open_source);

// The reply's unpadded Base64 text of a capture's RGBA bytes, in time linear in its pixels;
// any thread. Fails when the capture gives fewer or more bytes than its area holds.
AppResult<std::string> encode_screenshot(const CapturedScreenshot& shot);

// The reply to the command, the same text as a JSON string, written straight into the JSON
// value the reply is sent as; any thread.
AppResult<nlohmann::json> screenshot_reply(const CapturedScreenshot& shot);

// Both in turn on the calling thread.
AppResult<std::string> take_screenshot(const ScreenshotArgs& args, ScreenSourceOpener open_source);

// Answers from the blocking pool once the screen is captured and the pixels are converted and
// encoded: the main loop never waits for the screen.
CommandResult screenshot(std::string x, std::string y, std::string width, std::string height,
                         CommandContext& ctx);

void register_screenshot_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
