// AsyncMutex<T>: a value behind a mutex that coroutines await. Waiters hold no thread and
// are served first come, first served: an unlock hands the mutex straight to the oldest.
#pragma once

#include <optional>
#include <utility>

#include "base/async_queue.h"

namespace zephyn {

template <class T>
class AsyncMutex;

// Exclusive access to the value until destroyed. Movable, not copyable.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  T& operator*() const { return m_->value_; }
  T* operator->() const { return &m_->value_; }

  // Releases early; the guard is empty afterwards.
  void unlock() {
    if (m_) std::exchange(m_, nullptr)->q_.release(0);
  }

 private:
  friend class AsyncMutex<T>;
  explicit MutexGuard(AsyncMutex<T>* m) : m_(m) {}
  AsyncMutex<T>* m_;
};

template <class T>
class AsyncMutex {
 public:
  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  template <class... A>
  explicit AsyncMutex(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex. Cancelling the wait leaves the mutex untouched.
  Awaitable<MutexGuard<T>> lock() {
    if (!q_.try_acquire(0)) co_await q_.acquire(0);
    co_return MutexGuard<T>(this);
  }

  // The mutex if it is free and nobody is waiting for it.
  std::optional<MutexGuard<T>> try_lock() {
    if (!q_.try_acquire(0)) return std::nullopt;
    return MutexGuard<T>(this);
  }

  // For threads outside the runtime (start-up, tests): blocks the calling thread.
  // Never call it on a runtime worker.
  MutexGuard<T> lock_blocking() {
    if (!q_.try_acquire(0)) q_.acquire_blocking(0);
    return MutexGuard<T>(this);
  }

  // Coroutines waiting now (for tests and diagnostics).
  std::size_t waiting() const { return q_.waiting(); }

 private:
  friend class MutexGuard<T>;

  class Queue final : public detail::AdmissionQueue {
    bool can_admit(int) const override { return !locked_; }
    void admit(int) override { locked_ = true; }
    void on_release(int) override { locked_ = false; }
    bool locked_ = false;
  };

  Queue q_;
  T value_{};
};

}  // namespace zephyn
