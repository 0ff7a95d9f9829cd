// What the media helper's fuzz targets share: FFmpeg kept quiet, and the input handed over as
// the helper gets a file, a descriptor (here of a memory file) read from its start.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/safe_open.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

namespace zephyn::fuzz {

// A memory file named `name` holding the input; a file that cannot be made or written ends the
// run, since no input could then be tried.
inline FileDescriptor memory_file(const char* name, const std::uint8_t* data, std::size_t size) {
  FileDescriptor file(::memfd_create(name, MFD_CLOEXEC));
  if (!file.valid()) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(file.get(), data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(file.get(), 0, SEEK_SET);
  return file;
}

}  // namespace zephyn::fuzz
