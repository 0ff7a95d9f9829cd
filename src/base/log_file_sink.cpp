#include "base/log_file_sink.h"

#include <fcntl.h>
#include <spdlog/common.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zephyn::logging {

SizeCappedFileSink::SizeCappedFileSink(const std::filesystem::path& file, std::uintmax_t limit,
                                       std::size_t hold_bytes, std::chrono::milliseconds hold_time)
    : path_(file), limit_(limit), hold_bytes_(hold_bytes), hold_time_(hold_time) {
  open_file(/*truncate=*/false);
  // Readable by the user alone, tightened when an earlier version left it open to others.
  if (::fchmod(fd_, 0600) != 0) {
    const int err = errno;
    ::close(fd_);
    spdlog::throw_spdlog_ex("Failed restricting file " + path_.string(), err);
  }
  try {
    size_ = file_size();
    if (size_ >= limit_) {
      open_file(/*truncate=*/true);
      size_ = 0;
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
  timer_ = std::thread([this] { run_timer(); });
}

SizeCappedFileSink::~SizeCappedFileSink() {
  {
    std::lock_guard lock(timer_mu_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
  try {
    std::lock_guard lock(mutex_);
    write_held();
  } catch (const spdlog::spdlog_ex&) {
    // A full disk or a vanished directory loses the held records only.
  }
  ::close(fd_);
}

void SizeCappedFileSink::open_file(bool truncate) {
  const int flags =
      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0)
    spdlog::throw_spdlog_ex("Failed opening file " + path_.string() + " for writing", errno);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::uintmax_t SizeCappedFileSink::file_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    spdlog::throw_spdlog_ex("Failed getting the size of " + path_.string(), errno);
  return static_cast<std::uintmax_t>(st.st_size);
}

bool SizeCappedFileSink::empty_on_disk() const {
  // In a burst the file was emptied a moment ago and nothing held since has been written:
  // emptying it again costs a journalled truncation for nothing. A file gone from its path is
  // opened again, as a truncation would.
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_size == 0 && st.st_nlink > 0;
}

void SizeCappedFileSink::write_record(std::string_view line, bool urgent) {
  std::lock_guard lock(mutex_);
  append(line, urgent);
}

void SizeCappedFileSink::write_records(std::string_view text, std::span<const HeldLine> lines) {
  std::lock_guard lock(mutex_);
  std::size_t begin = 0;
  for (const auto& line : lines) {
    try {
      append(text.substr(begin, line.end - begin), line.level <= Level::Warn);
    } catch (const spdlog::spdlog_ex&) {
      // As for one record written alone: this one is lost, the others still go.
    }
    begin = line.end;
  }
}

void SizeCappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  append(std::string_view(line.data(), line.size()), msg.level >= spdlog::level::warn);
}

void SizeCappedFileSink::append(std::string_view line, bool urgent) {
  if (size_ > 0 && size_ + line.size() > limit_) {
    // What is held would have been emptied away with the file: it is dropped with it.
    held_.clear();
    if (!empty_on_disk()) open_file(/*truncate=*/true);
    size_ = 0;
  }
  const bool was_empty = held_.size() == 0;
  held_.append(line.data(), line.data() + line.size());
  size_ += line.size();
  if (urgent || held_.size() >= hold_bytes_) {
    write_held();
  } else if (was_empty) {
    // The timer is woken only when it sleeps: one already counting down writes these too.
    bool idle;
    {
      std::lock_guard lock(timer_mu_);
      idle = !holding_;
      holding_ = true;
    }
    if (idle) timer_cv_.notify_one();
  }
}

void SizeCappedFileSink::flush_() { write_held(); }

void SizeCappedFileSink::write_held() {
  if (held_.size() == 0) return;
  // One write for the whole batch; O_APPEND keeps each at the end of the file.
  const char* data = held_.data();
  std::size_t left = held_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      held_.clear();
      spdlog::throw_spdlog_ex("Failed writing to file " + path_.string(), err);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  held_.clear();
  // The size comes from the file itself, so appends by a second instance count too.
  size_ = file_size();
}

void SizeCappedFileSink::run_timer() {
  std::unique_lock lock(timer_mu_);
  for (;;) {
    timer_cv_.wait(lock, [&] { return holding_ || stopping_; });
    if (stopping_) return;
    // The first record held since the last write waits at most hold_time.
    if (timer_cv_.wait_for(lock, hold_time_, [&] { return stopping_; })) return;
    holding_ = false;
    lock.unlock();
    try {
      flush();
    } catch (const spdlog::spdlog_ex&) {
      // As for a record written at once: this batch is lost, logging goes on.
    }
    lock.lock();
  }
}

}  // namespace zephyn::logging
