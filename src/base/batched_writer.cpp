#include "base/batched_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace zephyn {

BatchedWriter::BatchedWriter(int fd) : fd_(fd) {}

BatchedWriter::~BatchedWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BatchedWriter::start_thread() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void BatchedWriter::note_line() {
  // In a burst the times are not needed: they are cleared when it ends. The clock is read only
  // while lines are written by their callers.
  if (gathering_) return;
  const auto now = Clock::now();
  // recent_[next_] is when the line kBurstRun lines back came.
  const bool burst = recent_[next_] != Clock::time_point{} && now - recent_[next_] < kBurstWindow;
  recent_[next_] = now;
  next_ = (next_ + 1) % kBurstRun;
  if (burst) {
    gathering_ = true;
    start_thread();
    if (idle_) wake_.notify_one();
  }
}

void BatchedWriter::write_line(std::string_view line) {
  if (line.size() >= kDirectBytes) {
    // Written from here without a copy: everything handed over before goes first, and the
    // lines handed over while this one is written wait for it (write_mu_ is held).
    std::lock_guard writing(write_mu_);
    std::string before;
    {
      std::lock_guard lock(mu_);
      note_line();
      before.swap(held_);
      handed_ += line.size() + 1;
    }
    room_.notify_all();
    write_out(before, line, "\n");
    {
      std::lock_guard lock(mu_);
      done_ += before.size() + line.size() + 1;
    }
    room_.notify_all();
    return;
  }
  std::unique_lock lock(mu_);
  if (hold(lock, line)) return;
  if (draining_) return;  // the caller writing now takes this line too
  draining_ = true;
  drain(lock);
}

void BatchedWriter::write_line_soon(std::string_view line) {
  std::unique_lock lock(mu_);
  if (hold(lock, line)) return;
  if (draining_ || soon_) return;  // a caller writing now, or the thread, takes it
  soon_ = true;
  start_thread();
  if (idle_) wake_.notify_one();
}

bool BatchedWriter::hold(std::unique_lock<std::mutex>& lock, std::string_view line) {
  note_line();
  room_.wait(lock, [&] { return held_.size() < kMaxHeld; });
  if (held_.empty() && held_.capacity() == 0) held_.swap(spare_);
  held_.append(line);
  held_.push_back('\n');
  handed_ += line.size() + 1;
  if (!gathering_) return false;
  // Woken once, as the held bytes pass kWakeBytes: the thread looks at the size before it
  // sleeps again, so later lines need not wake it (each wake is a system call).
  if (held_.size() >= kWakeBytes && held_.size() - (line.size() + 1) < kWakeBytes)
    wake_.notify_one();
  return true;
}

void BatchedWriter::drain(std::unique_lock<std::mutex>& lock) {
  std::string batch;
  for (;;) {
    lock.unlock();
    std::lock_guard writing(write_mu_);
    lock.lock();
    // In a burst the thread writes what is held.
    if (held_.empty() || gathering_) {
      draining_ = false;
      return;
    }
    batch.swap(held_);
    lock.unlock();
    write_out(batch);
    lock.lock();
    done_ += batch.size();
    batch.clear();
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
    room_.notify_all();
  }
}

void BatchedWriter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = handed_;
  if (done_ >= target) return;
  hurry_ = true;
  wake_.notify_one();
  room_.wait(lock, [&] { return done_ >= target; });
}

void BatchedWriter::run() {
  std::string batch;
  int quiet = 0;  // gatherings in a row that brought nothing
  for (;;) {
    std::unique_lock lock(mu_);
    while (!gathering_ && !soon_ && !stopping_) {
      idle_ = true;
      wake_.wait(lock);
    }
    idle_ = false;
    if (!hurry_ && !stopping_) {
      wake_.wait_for(lock, kGather,
                     [&] { return held_.size() >= kWakeBytes || hurry_ || stopping_; });
    }
    lock.unlock();
    std::lock_guard writing(write_mu_);
    lock.lock();
    // What was left to the thread is taken now, unless a caller already wrote it.
    soon_ = false;
    if (held_.empty()) {
      if (stopping_) return;
      // Enough gatherings that brought nothing: the burst is over, callers write again.
      if (gathering_ && ++quiet >= kQuietGathers) {
        gathering_ = false;
        recent_.fill(Clock::time_point{});
        quiet = 0;
      }
      continue;
    }
    quiet = 0;
    batch.swap(held_);
    hurry_ = false;
    // A line that waited a whole gathering alone shows lines no longer come in a burst (a
    // request and its reply in turn, say, where holding the reply holds up the next request):
    // callers write again.
    if (gathering_ && batch.find('\n') + 1 == batch.size()) {
      gathering_ = false;
      recent_.fill(Clock::time_point{});
    }
    lock.unlock();
    room_.notify_all();
    write_out(batch);
    lock.lock();
    done_ += batch.size();
    batch.clear();
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
    lock.unlock();
    room_.notify_all();
  }
}

void BatchedWriter::write_out(std::string_view a, std::string_view b, std::string_view c) {
  iovec parts[3] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()},
                    {const_cast<char*>(c.data()), c.size()}};
  iovec* next = parts;
  int left = 3;
  while (left > 0 && !failed_) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    const ssize_t n = ::writev(fd_, next, left);
    if (n >= 0) {
      auto written = static_cast<std::size_t>(n);
      while (left > 0 && written >= next->iov_len) {
        written -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + written;
        next->iov_len -= written;
      }
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      // The reader went away (or the descriptor broke): what follows has nowhere to go.
      failed_ = true;
    }
  }
}

}  // namespace zephyn
