// Drives the media helper's thumbnail path with arbitrary files, passed as the helper gets
// them: a descriptor (here of a memory file). Whatever the input, the answer is a failure or
// a JPEG that fits the box; the sanitizers watch everything in between.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media_helper/thumbnail.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zephyn::FileDescriptor file(::memfd_create("media_fuzz", MFD_CLOEXEC));
  if (!file.valid()) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(file.get(), data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(file.get(), 0, SEEK_SET);
  auto thumbnail = zephyn::media_helper::make_thumbnail(std::move(file), 300);
  if (thumbnail && (thumbnail->width == 0 || thumbnail->height == 0 || thumbnail->width > 300 ||
                    thumbnail->height > 300 || thumbnail->jpeg.size() < 4)) {
    std::abort();
  }
  return 0;
}
