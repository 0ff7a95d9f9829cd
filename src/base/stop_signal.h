// A stop asked for once from another thread (program exit, the end of a recording): every wait
// made through it wakes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zephyn {

class StopSignal {
 public:
  void request() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool requested() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Sleeps until `when`; false when a stop came first.
  bool sleep_until(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mu_);
    return !cv_.wait_until(lock, when, [&] { return stopped_; });
  }
  // Sleeps up to `d`; false when a stop came first.
  bool sleep_for(std::chrono::steady_clock::duration d) {
    return sleep_until(std::chrono::steady_clock::now() + d);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace zephyn
