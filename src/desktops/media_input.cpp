/*
 * Opens a path read-only and keeps it only when it is a regular file; FileOpenError's flag tells
 * whether the path is absent, as opposed to unusable.
 */
#include "desktops/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zephyn::desktops {

Result<RegularFile, FileOpenError> open_regular_file(const std::string& path) {
  // c_str() would cut the path at an embedded NUL and open a different name, so such a path is
  // reported as not found.
  if (path.find('\0') != std::string::npos) {
    return Err(FileOpenError{true, std::strerror(ENOENT)});
  }
  // Non-blocking, so that a FIFO neither hangs the open nor is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    return Err(FileOpenError{e == ENOENT || e == ENOTDIR, std::strerror(e)});
  }
  RegularFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(FileOpenError{false, std::strerror(errno)});
  if (S_ISDIR(st.st_mode)) return Err(FileOpenError{false, std::strerror(EISDIR)});
  if (!S_ISREG(st.st_mode)) return Err(FileOpenError{false, "not a regular file"});
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored so that later reads wait for data; if F_GETFL fails, the descriptor
  // stays non-blocking.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace zephyn::desktops
