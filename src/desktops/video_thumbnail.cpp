/*
 * Serves `get_video_thumbnail`. The path is checked with stat, opened as a regular file by the
 * program, and the descriptor is passed to the media helper. The helper's JPEG is Base64-encoded
 * into the reply record together with the width and height it reports. The work runs on the
 * blocking pool from a coroutine, and each failure becomes the command's error text.
 */
#include "desktops/video_thumbnail.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "base/text.h"
#include "desktops/media_input.h"

namespace zephyn::desktops {
namespace {

Unexpected<AppError> failed(const media_ipc::JobFailure& f) {
  // Both failing steps give the Decode kind; only the message differs.
  if (f.step == media_ipc::FailureStep::Encode) {
    return fail(AppError::Kind::Decode, fmt::format("转换为 JPEG 失败: {}", f.cause));
  }
  return fail(AppError::Kind::Decode,
              fmt::format("获取缩略图失败，可能是视频格式不支持: {}", f.cause));
}

}  // namespace

const json::RecordInfo& describe(json::Tag<VideoThumbnail>) {
  static const json::RecordInfo info = json::record(
      "VideoThumbnail", {json::field<&VideoThumbnail::thumbnail_base64>("thumbnail_base64"),
                         json::field<&VideoThumbnail::width>("width"),
                         json::field<&VideoThumbnail::height>("height")});
  return info;
}

AppResult<VideoThumbnail> make_video_thumbnail(const std::string& path,
                                               media_ipc::MediaHelper& helper) {
  struct stat st {};
  // A NUL byte would make every file call see a shorter path.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return fail(AppError::Kind::NotFound, "视频文件不存在");
  }
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().missing)
      return fail(AppError::Kind::NotFound, fmt::format("视频文件不存在: {}", path));
    return failed({media_ipc::FailureStep::Decode, file.error().text});
  }
  auto answer = media_ipc::request_thumbnail(helper, file->get(), kThumbnailBox);
  if (!answer) return failed(answer.error());
  return VideoThumbnail{text::base64_encode(answer->jpeg), answer->width, answer->height};
}

// `target_time` is accepted and ignored: the frame is chosen from the video's own length.
Awaitable<CommandResult> get_video_thumbnail(std::string path, std::optional<double> target_time,
                                             CommandContext ctx) {
  // The helper is looked up when the command runs and dereferenced later on the blocking pool.
  auto work = [p = std::move(path), helper = ctx.services().find<media_ipc::MediaHelper>()] {
    return make_video_thumbnail(p, *helper);
  };
  auto thumbnail = co_await blocking(std::move(work));
  if (!thumbnail) co_return Err(thumbnail.error().text());
  // The record is encoded once and passed as raw JSON text.
  co_return shell::raw_json(json::encode(*thumbnail));
}

void register_video_thumbnail_commands(CommandRegistry& registry) {
  registry.add_async<&get_video_thumbnail>(command_name::get_video_thumbnail,
                                           arg<std::string, "videoPath">,
                                           arg<std::optional<double>, "targetTime">);
}

}  // namespace zephyn::desktops
