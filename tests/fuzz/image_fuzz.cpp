// Drives the media helper's still-picture decoder with arbitrary bytes. Whatever the input, the
// answer is a refusal, or a picture within the limits whose rows are handed over whole, every
// byte of them read here; the sanitizers watch everything between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media_helper/image_decoder.h"

// Keeps the reads of every byte from being left out.
volatile std::uint8_t g_sink;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zephyn::media_helper::prepare_image_decoding();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephyn::media_helper;
  auto image = decode_image({data, size});
  if (!image) {
    if (zephyn::media_ipc::failure_cause(image.error()).empty()) std::abort();
    return 0;
  }
  if (image->width == 0 || image->height == 0 || image->width > kMaxImageSide ||
      image->height > kMaxImageSide ||
      std::uint64_t{image->width} * image->height * 4 > kMaxImageBytes) {
    std::abort();
  }
  // Pieces of a few rows, as the job sends them: each whole rows of RGBA, all of them in all.
  const std::size_t row = std::size_t{image->width} * 4;
  std::size_t bytes = 0;
  std::uint8_t sum = 0;
  image->for_each_piece(3 * row + 1, [&](std::span<const std::uint8_t> piece) {
    if (piece.empty() || piece.size() % row != 0) std::abort();
    for (std::uint8_t b : piece) sum = static_cast<std::uint8_t>(sum + b);
    bytes += piece.size();
    return true;
  });
  if (bytes != row * image->height) std::abort();
  g_sink = sum;
  return 0;
}
