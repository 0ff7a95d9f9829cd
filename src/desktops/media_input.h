// Opening a local media file for FFmpeg without letting FFmpeg open anything by name: the
// file is opened once by us (regular files only), read through our own I/O context, and
// probed only against the given demuxers; every nested open a demuxer asks for is refused.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/safe_open.h"

struct AVFormatContext;

namespace zephyn::desktops {

// FFmpeg's text for an error code.
std::string av_error_text(int code);

struct FileOpenError {
  bool missing = false;  // the path names nothing (any more)
  std::string text;      // the system's description
};

// An open descriptor of a regular file; directories, FIFOs, sockets and devices are refused
// without blocking.
using RegularFile = FileDescriptor;
Result<RegularFile, FileOpenError> open_regular_file(const std::string& path);

class MediaInput {
 public:
  MediaInput(MediaInput&& o) noexcept;
  MediaInput& operator=(MediaInput&&) = delete;
  ~MediaInput();
  AVFormatContext* format() const { return fmt_; }

 private:
  friend Result<MediaInput, std::string> open_media_input(RegularFile file, const char* demuxers,
                                                          int buffer_size);
  MediaInput() = default;
  AVFormatContext* fmt_ = nullptr;
  struct Io;
  std::unique_ptr<Io> io_;
};

// Probes the file's content (no name hint) against `demuxers` (comma-separated FFmpeg names)
// and opens it; the failure is FFmpeg's text.
Result<MediaInput, std::string> open_media_input(RegularFile file, const char* demuxers,
                                                 int buffer_size = 32768);

// Both steps; `missing` tells a vanished file from one that cannot be read as media.
Result<MediaInput, FileOpenError> open_media_input(const std::string& path, const char* demuxers,
                                                   int buffer_size = 32768);

}  // namespace zephyn::desktops
