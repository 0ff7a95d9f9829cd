// The `get_video_thumbnail` command: a JPEG preview (at most 300 by 300) of a local video
// file, as Base64 with its size. The program opens the file; the media helper decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "context/command_registry.h"
#include "media_ipc/media_helper_client.h"

namespace zephyn::desktops {

struct VideoThumbnail {
  std::string thumbnail_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const json::RecordInfo& describe(json::Tag<VideoThumbnail>);

inline constexpr std::uint32_t kThumbnailBox = 300;

// The whole command after argument decoding, through `helper`: the reply record or the
// failure (NotFound for a missing file, Decode when the helper cannot read or convert it).
AppResult<VideoThumbnail> make_video_thumbnail(const std::string& path,
                                               media_ipc::MediaHelper& helper);

Awaitable<CommandResult> get_video_thumbnail(std::string path, std::optional<double> target_time,
                                             CommandContext ctx);

void register_video_thumbnail_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
