// Still pictures decoded to RGBA inside the helper: PNG, JPEG, GIF (its first frame), BMP and
// ICO, each by its own gdk-pixbuf loader chosen from the leading bytes. The picture's size is
// read from its header and checked before any pixel is decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "media_helper/job_error.h"

namespace zephyn::media_helper {

// At most this many pixels a side, and this many bytes of RGBA in all.
inline constexpr std::uint64_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImageBytes = 256ull << 20;

// Why a picture is not decoded: at step TooLarge, too large (ImageTooLarge with its size); at
// step Decode, not a picture of these formats (UnknownImageFormat, TruncatedHeader, ..., or the
// loader's own message, Worded).
using ImageRefusal = JobError;

class DecodedImage {
 public:
  std::uint32_t width = 0, height = 0;

  // The RGBA rows from the top (not premultiplied), handed to `take` in pieces of whole rows,
  // at most `most` bytes each (one row when a row is larger). Stops at the first false from
  // `take` and answers false.
  bool for_each_piece(std::size_t most,
                      const std::function<bool(std::span<const std::uint8_t>)>& take) const;

 private:
  friend Result<DecodedImage, ImageRefusal> decode_image(std::span<const std::uint8_t> bytes);
  std::shared_ptr<const void> owner_;  // the decoder's picture, which holds the pixels
  const std::uint8_t* pixels_ = nullptr;
  std::size_t stride_ = 0;
  int channels_ = 4;
  bool opaque_ = false;  // no alpha: written as 255
};

// Loads the loaders of the five formats; called before the sandbox closes the file system.
void prepare_image_decoding();

Result<DecodedImage, ImageRefusal> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace zephyn::media_helper
