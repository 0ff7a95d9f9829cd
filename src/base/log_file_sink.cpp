#include "base/log_file_sink.h"

#include <fcntl.h>
#include <spdlog/common.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zephyn::logging {

SizeCappedFileSink::SizeCappedFileSink(const std::filesystem::path& file, std::uintmax_t limit)
    : path_(file), limit_(limit) {
  // Made (or tightened) readable by the user alone before the writer opens it by name.
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    spdlog::throw_spdlog_ex("Failed opening file " + path_.string() + " for writing", errno);
  const int changed = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (changed != 0) spdlog::throw_spdlog_ex("Failed restricting file " + path_.string(), err);
  file_.open(path_.string(), /*truncate=*/false);
  if (file_.size() >= limit_) file_.reopen(/*truncate=*/true);
}

void SizeCappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // The size comes from the file itself, so appends by a second instance count too.
  const auto size = file_.size();
  if (size > 0 && size + line.size() > limit_) file_.reopen(/*truncate=*/true);
  file_.write(line);
  file_.flush();
}

void SizeCappedFileSink::flush_() { file_.flush(); }

}  // namespace zephyn::logging
