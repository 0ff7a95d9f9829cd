// Opening a local media file in the program, for the media helper to read: once, by us,
// regular files only, so that what the helper decodes is what the path named at that moment.
#pragma once

#include <string>

#include "base/result.h"
#include "base/safe_open.h"

namespace zephyn::desktops {

struct FileOpenError {
  bool missing = false;  // the path names nothing (any more)
  std::string text;      // the system's description
};

// An open descriptor of a regular file; directories, FIFOs, sockets and devices are refused
// without blocking.
using RegularFile = FileDescriptor;
Result<RegularFile, FileOpenError> open_regular_file(const std::string& path);

}  // namespace zephyn::desktops
