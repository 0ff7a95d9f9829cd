// A media file for FFmpeg read only through the descriptor the program passed: read through our
// own I/O context, probed only against the given demuxers, every nested open a demuxer asks for
// refused.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/safe_open.h"

struct AVFormatContext;

namespace zephyn::media_helper {

// FFmpeg's text for an error code.
std::string av_error_text(int code);

class MediaInput {
 public:
  MediaInput(MediaInput&& o) noexcept;
  MediaInput& operator=(MediaInput&&) = delete;
  ~MediaInput();
  AVFormatContext* format() const { return fmt_; }

 private:
  friend Result<MediaInput, std::string> open_media_input(FileDescriptor file, const char* demuxers,
                                                          int buffer_size);
  MediaInput() = default;
  AVFormatContext* fmt_ = nullptr;
  struct Io;
  std::unique_ptr<Io> io_;
};

// Probes the file's content (no name hint) against `demuxers` (comma-separated FFmpeg names)
// and opens it; the failure is FFmpeg's text.
Result<MediaInput, std::string> open_media_input(FileDescriptor file, const char* demuxers,
                                                 int buffer_size = 32768);

}  // namespace zephyn::media_helper
