/*
 * Installs a log hook that appends each line with its level to a mutex-guarded list shared with
 * the hook and wakes waiters. The queries and waits scan that list under the same mutex, and the
 * destructor removes the hook.
 */
#include "support/log_capture.h"

namespace zephyn::testing {

LogCapture::LogCapture() {
  logging::set_webview_sink([state = state_](std::string_view message, logging::Level level) {
    {
      std::lock_guard lock(state->mu);
      state->lines.push_back({std::string(message), level});
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    state->cv.notify_all();
  });
}

LogCapture::~LogCapture() { logging::set_webview_sink(nullptr); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  // A copy taken under the lock, which the caller can read while other threads keep logging.
  return state_->lines;
}

std::size_t LogCapture::count(logging::Level level, std::string_view needle) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& l : state_->lines) {
    if (l.level == level && l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(state_->mu);
  for (const auto& l : state_->lines) {
    if (l.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  return wait_for_count(needle, 1, timeout);
}

bool LogCapture::wait_for_count(std::string_view needle, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  return wait_for_total({needle}, n, timeout);
}

bool LogCapture::wait_for_total(std::vector<std::string_view> needles, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate recounts from scratch on each wake. A line that contains two needles counts
  // twice: with needles {"a","b"}, the line "ab" gives k = 2.
  return state_->cv.wait_for(lock, timeout, [&] {
    std::size_t k = 0;
    for (const auto& l : state_->lines)
      for (auto needle : needles)
        if (l.text.find(needle) != std::string::npos) ++k;
    return k >= n;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace zephyn::testing
