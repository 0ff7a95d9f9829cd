// The `get_video_thumbnail` command: a JPEG preview (at most 300 by 300) of a local video
// file, decoded with FFmpeg and encoded with libjpeg-turbo, as Base64 with its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/command_registry.h"

namespace zephyn::desktops {

struct VideoThumbnail {
  std::string thumbnail_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const json::RecordInfo& describe(json::Tag<VideoThumbnail>);

// An RGB picture, 3 bytes a pixel, top row first, no row padding.
struct RgbImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// The size a picture of `width` x `height` storage pixels with the given sample aspect ratio
// and rotation (degrees clockwise: 0, 90, 180 or 270) is shown at, fitted into `box` x `box`:
// the longer side becomes `box` and the other is rounded half up (at least 1); a picture
// that already fits is never enlarged. Width first.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       double sample_aspect, int rotation,
                                                       std::uint32_t box = 300);

// Decodes the frame the thumbnail shows and returns it upright and scaled; the failure text
// is one of the command's.
Result<RgbImage, std::string> extract_video_frame(const std::string& path);

// JPEG at quality 75, or "转换为 JPEG 失败: {}".
Result<std::string, std::string> encode_jpeg(const RgbImage& image);

// The whole command after argument decoding: the reply record or the failure text.
Result<VideoThumbnail, std::string> make_video_thumbnail(const std::string& path);

Awaitable<CommandResult> get_video_thumbnail(CommandContext ctx);

void register_video_thumbnail_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
