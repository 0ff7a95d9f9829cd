// The thumbnail job: the frame at min(1 s, a tenth of the length) of a video's best stream,
// turned upright, scaled to fit a box and encoded as JPEG (quality 75).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/safe_open.h"
#include "media_helper/job_error.h"

namespace zephyn::media_helper {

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

// PictureTooLarge (with the size) when a side passes the helper's cap (or is not a size at all).
Result<void, JobError> check_picture_size(std::int64_t width, std::int64_t height);

// The frame the thumbnail shows, upright and scaled into `box`.
Result<RgbImage, JobError> extract_video_frame(FileDescriptor file, std::uint32_t box);

// JPEG at quality 75; failures are the encoder's text.
Result<std::string, std::string> encode_jpeg(const RgbImage& image);

struct Thumbnail {
  std::uint32_t width = 0, height = 0;
  std::string jpeg;
};
Result<Thumbnail, JobError> make_thumbnail(FileDescriptor file, std::uint32_t box);

}  // namespace zephyn::media_helper
