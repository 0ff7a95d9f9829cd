/*
 * Opens a media file for FFmpeg through an AVIO context whose read and seek callbacks work on the
 * descriptor passed in. Probing is held to a whitelist of demuxers, and every nested open is
 * refused. MediaInput owns the format context, and through Io it owns the descriptor, the AVIO
 * context and its buffer. Its destructor closes the format context first; io_ is destroyed after
 * that, so the AVIO context outlives every use of it.
 */
#include "media_helper/ffmpeg_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace zephyn::media_helper {

struct MediaInput::Io {
  FileDescriptor file;
  int fd = -1;  // the read and seek callbacks' view of `file`
  AVIOContext* avio = nullptr;
  ~Io() {
    if (avio) {
      // The buffer is freed through the context's own pointer, since FFmpeg may have replaced the
      // one given to avio_alloc_context.
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
  }
};

namespace {

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    // An interrupted read is retried. A read of zero bytes is the end of the file, which FFmpeg
    // takes as AVERROR_EOF rather than as 0.
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  // AVSEEK_SIZE asks for the file's size, not for a move; fstat gives it without moving the
  // position.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is only a hint, so it is stripped before lseek sees whence.
  off_t pos = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return pos < 0 ? AVERROR(errno) : pos;
}

// Demuxers that would open further files or URLs (references, fragments) get nothing.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

MediaInput::MediaInput(MediaInput&& o) noexcept : fmt_(o.fmt_), io_(std::move(o.io_)) {
  o.fmt_ = nullptr;
}

MediaInput::~MediaInput() {
  if (fmt_) avformat_close_input(&fmt_);
}

Result<MediaInput, std::string> open_media_input(FileDescriptor file, const char* demuxers,
                                                 int buffer_size) {
  MediaInput in;
  in.io_ = std::make_unique<MediaInput::Io>();
  in.io_->file = std::move(file);
  in.io_->fd = in.io_->file.get();
  // The buffer comes from av_malloc because the AVIO context may free it or reallocate it with
  // FFmpeg's allocator.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(buffer_size)));
  if (!buffer) return Err(av_error_text(AVERROR(ENOMEM)));
  // The descriptor lives in io_, whose address stays put while `in` moves.
  void* opaque = &in.io_->fd;
  in.io_->avio = avio_alloc_context(buffer, buffer_size, 0, opaque, &read_packet, nullptr, &seek);
  if (!in.io_->avio) {
    av_free(buffer);
    return Err(av_error_text(AVERROR(ENOMEM)));
  }
  AVFormatContext* fmt = avformat_alloc_context();
  // On this failure and later ones `in` is destroyed, and Io's destructor frees the AVIO context
  // and the buffer.
  if (!fmt) return Err(av_error_text(AVERROR(ENOMEM)));
  fmt->pb = in.io_->avio;
  // The custom-I/O flag keeps avformat_close_input from closing pb, which Io owns.
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt->io_open = &refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", demuxers, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The empty name gives no extension hint, so the format is chosen by probing the content against
  // the whitelist.
  int rc = avformat_open_input(&fmt, "", nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return Err(av_error_text(rc));  // fmt is freed on failure
  in.fmt_ = fmt;
  return in;
}

}  // namespace zephyn::media_helper
