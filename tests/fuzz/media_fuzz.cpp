// Drives the media helper's thumbnail path with arbitrary files, passed as the helper gets
// them: a descriptor (here of a memory file). Whatever the input, the answer is a failure or
// a JPEG that fits the box; the sanitizers watch everything in between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/media_input.h"
#include "media_helper/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = zephyn::fuzz::memory_file("media_fuzz", data, size);
  auto thumbnail = zephyn::media_helper::make_thumbnail(std::move(file), 300);
  if (thumbnail && (thumbnail->width == 0 || thumbnail->height == 0 || thumbnail->width > 300 ||
                    thumbnail->height > 300 || thumbnail->jpeg.size() < 4)) {
    std::abort();
  }
  return 0;
}
