#include "base/batched_writer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace zephyn {

BatchedWriter::BatchedWriter(int fd, std::chrono::microseconds soon_within)
    : fd_(fd), soon_within_(soon_within) {}

BatchedWriter::~BatchedWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_idle();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

void BatchedWriter::start_thread() {
  if (thread_.joinable()) return;
  // Without the two descriptors the thread sleeps on wake_ instead, and lines that may wait
  // are written at once.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (wake_fd_ < 0 || timer_fd_ < 0) {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (timer_fd_ >= 0) ::close(timer_fd_);
    wake_fd_ = timer_fd_ = -1;
  }
  thread_ = std::thread([this] { run(); });
}

void BatchedWriter::wake_idle() {
  if (!idle_) return;
  if (wake_fd_ < 0) {
    wake_.notify_one();
    return;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool BatchedWriter::wait_idle(std::unique_lock<std::mutex>& lock) {
  if (wake_fd_ < 0) {
    wake_.wait(lock);
    return false;
  }
  lock.unlock();
  pollfd p[2] = {{wake_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  std::uint64_t n = 0;
  if (p[0].revents & POLLIN) (void)!::read(wake_fd_, &n, sizeof n);
  // Read (non-blocking) rather than trusted: a timer cleared after poll returned reads nothing.
  const bool due = (p[1].revents & POLLIN) && ::read(timer_fd_, &n, sizeof n) == sizeof n;
  lock.lock();
  return due;
}

void BatchedWriter::set_soon(bool on) {
  if (on == soon_) return;
  soon_ = on;
  itimerspec t{};
  if (on) {
    const auto us = soon_within_.count();
    t.it_value.tv_sec = static_cast<time_t>(us / 1'000'000);
    t.it_value.tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
  }
  ::timerfd_settime(timer_fd_, 0, &t, nullptr);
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
    wake_idle();
  }
}

void BatchedWriter::take_turn(std::unique_lock<std::mutex>& lock) {
  turn_.wait(lock, [&] { return !writing_; });
  writing_ = true;
}

void BatchedWriter::end_turn() {
  writing_ = false;
  turn_.notify_all();
}

void BatchedWriter::write_line(std::string_view line) { write_line(line, {}, {}); }

void BatchedWriter::write_line(std::string_view head, std::string_view body,
                               std::string_view tail) {
  const Parts line{head, body, tail};
  std::unique_lock lock(mu_);
  if (line.size() >= kDirectBytes) {
    // Written from here without a copy once the descriptor is free: what is held by then goes
    // first, and the lines handed over while this one is written are held, not kept waiting.
    note_line();
    take_turn(lock);
    std::string before;
    before.swap(held_);
    set_soon(false);
    handed_ += line.size() + 1;
    lock.unlock();
    room_.notify_all();
    write_out({before, head, body, tail, "\n"});
    lock.lock();
    done_ += before.size() + line.size() + 1;
    room_.notify_all();
    drain(lock);  // what came meanwhile
    return;
  }
  if (hold(lock, line)) return;
  if (writing_) return;  // the thread writing now takes this line too
  writing_ = true;
  drain(lock);
}

void BatchedWriter::write_line_soon(std::string_view line) {
  std::unique_lock lock(mu_);
  if (hold(lock, {line, {}, {}})) return;
  // A thread writing now, or the next line written at once, or the timer takes it.
  if (writing_ || soon_) return;
  start_thread();
  if (timer_fd_ < 0) {
    writing_ = true;
    drain(lock);
    return;
  }
  set_soon(true);
}

bool BatchedWriter::hold(std::unique_lock<std::mutex>& lock, const Parts& line) {
  note_line();
  // Once anyone waits, later callers queue behind it, even when room has come meanwhile.
  if (held_.size() >= kMaxHeld || next_ticket_ != serving_) {
    const std::uint64_t ticket = next_ticket_++;
    room_.wait(lock, [&] { return ticket == serving_ && held_.size() < kMaxHeld; });
    ++serving_;
    room_.notify_all();  // the next in turn looks again
  }
  if (held_.empty() && held_.capacity() == 0) held_.swap(spare_);
  held_.append(line.head);
  held_.append(line.body);
  held_.append(line.tail);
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
    // In a burst the thread writes what is held.
    if (held_.empty() || gathering_) {
      end_turn();
      return;
    }
    batch.swap(held_);
    set_soon(false);
    lock.unlock();
    write_out({batch});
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
  wake_idle();
  room_.wait(lock, [&] { return done_ >= target; });
}

void BatchedWriter::run() {
  std::string batch;
  int quiet = 0;  // gatherings in a row that brought nothing
  for (;;) {
    std::unique_lock lock(mu_);
    // Asleep until a burst begins, a flush or the end hurries it, or the lines that may wait
    // are due (and still held: a line written at once may have taken them along).
    for (bool due = false; !gathering_ && !hurry_ && !stopping_ && !due;) {
      idle_ = true;
      due = wait_idle(lock) && soon_;
      idle_ = false;
    }
    if (gathering_ && !hurry_ && !stopping_) {
      wake_.wait_for(lock, kGather,
                     [&] { return held_.size() >= kWakeBytes || hurry_ || stopping_; });
    }
    take_turn(lock);
    // With the turn taken and nothing held, every line handed over is written: a flush that
    // hurried the thread is answered.
    hurry_ = false;
    if (held_.empty()) {
      end_turn();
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
    set_soon(false);
    // A line that waited a whole gathering alone shows lines no longer come in a burst (a
    // request and its reply in turn, say, where holding the reply holds up the next request):
    // callers write again.
    if (gathering_ && batch.find('\n') + 1 == batch.size()) {
      gathering_ = false;
      recent_.fill(Clock::time_point{});
    }
    lock.unlock();
    room_.notify_all();
    write_out({batch});
    lock.lock();
    done_ += batch.size();
    batch.clear();
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
    room_.notify_all();
    // Lines held while this batch went out were left to this thread: written before it lets
    // go (unless the burst goes on, when the next gathering takes them).
    drain(lock);
  }
}

void BatchedWriter::write_out(const OutParts& parts) {
  std::array<iovec, std::tuple_size_v<OutParts>> vec{};
  int left = 0;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    vec[static_cast<std::size_t>(left++)] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = vec.data();
  while (left > 0 && !failed_) {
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
